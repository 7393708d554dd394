# Installation of the manual pages, the copyright file and the changelog, and
# a Debian package built with CPack.
#
# Included at the end of the top-level CMakeLists.txt; the executables' own
# install rules are in vek/CMakeLists.txt and unvek/CMakeLists.txt. Build the package with
#   cmake --build build && (cd build && cpack -G DEB)
# and check it with lintian, as doc/ci.sh does.
#
# This file is also the script that compresses a document at build time
# (cmake -P cmake/packaging.cmake with VEK_GZIP_SOURCE and VEK_GZIP_OUTPUT
# set), so that the one step needs no shell redirection.

if(CMAKE_SCRIPT_MODE_FILE)
  # --- Script mode: gzip -n -9 a document into the build tree ---------------
  # -n leaves the name and time stamp out of the header, so the same document
  # always gives the same bytes.
  execute_process(
    COMMAND "${VEK_GZIP}" -n -9 -c "${VEK_GZIP_SOURCE}"
    OUTPUT_FILE "${VEK_GZIP_OUTPUT}.tmp"
    RESULT_VARIABLE result)
  if(NOT result EQUAL 0)
    file(REMOVE "${VEK_GZIP_OUTPUT}.tmp")
    message(FATAL_ERROR "gzip failed on ${VEK_GZIP_SOURCE}: ${result}")
  endif()
  file(RENAME "${VEK_GZIP_OUTPUT}.tmp" "${VEK_GZIP_OUTPUT}")
  return()
endif()

include(GNUInstallDirs)

# --- Documents -----------------------------------------------------------------
# Debian wants the manual page and the changelog installed compressed; where
# gzip is missing they are installed as they are, which man and zless read
# just as well.
find_program(VEK_GZIP gzip)

# Installs doc/NAME into DESTINATION, compressed as NAME.gz where gzip exists.
function(vek_install_compressed name destination)
  set(source "${PROJECT_SOURCE_DIR}/doc/${name}")
  if(NOT VEK_GZIP)
    install(FILES "${source}" DESTINATION "${destination}")
    return()
  endif()
  set(compressed "${PROJECT_BINARY_DIR}/doc/${name}.gz")
  add_custom_command(
    OUTPUT "${compressed}"
    COMMAND "${CMAKE_COMMAND}" -E make_directory "${PROJECT_BINARY_DIR}/doc"
    COMMAND "${CMAKE_COMMAND}"
            "-DVEK_GZIP=${VEK_GZIP}"
            "-DVEK_GZIP_SOURCE=${source}"
            "-DVEK_GZIP_OUTPUT=${compressed}"
            -P "${CMAKE_CURRENT_FUNCTION_LIST_FILE}"
    DEPENDS "${source}" "${CMAKE_CURRENT_FUNCTION_LIST_FILE}"
    COMMENT "Compressing ${name}"
    VERBATIM)
  string(MAKE_C_IDENTIFIER "vek_${name}_gz" target)
  add_custom_target(${target} ALL DEPENDS "${compressed}")
  install(FILES "${compressed}" DESTINATION "${destination}")
endfunction()

vek_install_compressed(vek.1 "${CMAKE_INSTALL_MANDIR}/man1")

# The changelog is in Debian's format, newest entry first; the package takes
# its version from the project, so the two must agree.
file(STRINGS "${PROJECT_SOURCE_DIR}/doc/changelog" VEK_CHANGELOG_TOP LIMIT_COUNT 1)
if(NOT VEK_CHANGELOG_TOP MATCHES "^vek \\(${PROJECT_VERSION}\\) ")
  message(FATAL_ERROR "doc/changelog begins with \"${VEK_CHANGELOG_TOP}\", "
                      "not with an entry for vek ${PROJECT_VERSION}")
endif()
vek_install_compressed(changelog "${CMAKE_INSTALL_DOCDIR}")
install(FILES "${PROJECT_SOURCE_DIR}/doc/copyright" DESTINATION "${CMAKE_INSTALL_DOCDIR}")
vek_install_compressed(unvek.1 "${CMAKE_INSTALL_MANDIR}/man1")
# bash finds completions by the command's name in this directory.
install(FILES "${PROJECT_SOURCE_DIR}/doc/bash-completion/vek" "${PROJECT_SOURCE_DIR}/doc/bash-completion/unvek"
        DESTINATION "${CMAKE_INSTALL_DATADIR}/bash-completion/completions")

# --- Debian package --------------------------------------------------------------
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME vek)
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_PACKAGE_VENDOR "The vek authors")
set(CPACK_PACKAGE_CONTACT "The vek authors <vek@example.org>")
# A synopsis is a phrase that follows "vek provides a", so without an article.
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "small archiver of named entries")
set(CPACK_PACKAGE_DESCRIPTION
    "vek keeps files as named entries in one archive file: a three-byte\n"
    "signature, then for each entry a 12-byte record, the name and the\n"
    "file's bytes. It appends files to an existing archive, waits for other\n"
    "runs on the same archive, and never leaves a half-written entry behind.\n"
    "unvek lists, tests and extracts the entries, never outside its target\n"
    "directory and never leaving a partial file under an entry's name.")
string(JOIN "" CPACK_PACKAGE_DESCRIPTION ${CPACK_PACKAGE_DESCRIPTION})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
# lintian finds no error and no warning in the package (doc/ci.sh fails on
# either). It still notes, at its informational level, what a Debian build
# would add through dpkg-buildflags: the hardening flags -Wl,-z,now and
# -D_FORTIFY_SOURCE, and the removal of the compiler's .comment section. The
# build keeps its own flags, the ones every test runs with.

set(CPACK_DEBIAN_PACKAGE_MAINTAINER "The vek authors <vek@example.org>")
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# Dependencies on the C and C++ runtime come from dpkg-shlibdeps (dpkg-dev).
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# vek_1.0.0_amd64.deb rather than vek-1.0.0-Linux.deb.
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)

include(CPack)
