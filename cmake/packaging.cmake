# Installation of the manual pages, and a Debian package built with CPack.
#
# Included at the end of the top-level CMakeLists.txt; the executables' own
# install rules are in vek/CMakeLists.txt and unvek/CMakeLists.txt. Build the package with
#   cmake --build build && (cd build && cpack -G DEB)
#
# This file is also the script that compresses the manual page at build time
# (cmake -P cmake/packaging.cmake with VEK_MAN_SOURCE and VEK_MAN_OUTPUT set),
# so that the one step needs no shell redirection.

if(CMAKE_SCRIPT_MODE_FILE)
  # --- Script mode: gzip -n -9 the page into the build tree -----------------
  # -n leaves the name and time stamp out of the header, so the same page
  # always gives the same bytes.
  execute_process(
    COMMAND "${VEK_GZIP}" -n -9 -c "${VEK_MAN_SOURCE}"
    OUTPUT_FILE "${VEK_MAN_OUTPUT}.tmp"
    RESULT_VARIABLE result)
  if(NOT result EQUAL 0)
    file(REMOVE "${VEK_MAN_OUTPUT}.tmp")
    message(FATAL_ERROR "gzip failed on ${VEK_MAN_SOURCE}: ${result}")
  endif()
  file(RENAME "${VEK_MAN_OUTPUT}.tmp" "${VEK_MAN_OUTPUT}")
  return()
endif()

include(GNUInstallDirs)

# --- Manual pages --------------------------------------------------------------
# Debian wants installed manual pages compressed; where gzip is missing the
# pages are installed as they are, which man reads just as well.
find_program(VEK_GZIP gzip)
foreach(page vek unvek)
  set(VEK_MAN_PAGE "${PROJECT_SOURCE_DIR}/doc/${page}.1")
  if(VEK_GZIP)
    set(VEK_MAN_PAGE_GZ "${PROJECT_BINARY_DIR}/doc/${page}.1.gz")
    add_custom_command(
      OUTPUT "${VEK_MAN_PAGE_GZ}"
      COMMAND "${CMAKE_COMMAND}" -E make_directory "${PROJECT_BINARY_DIR}/doc"
      COMMAND "${CMAKE_COMMAND}"
              "-DVEK_GZIP=${VEK_GZIP}"
              "-DVEK_MAN_SOURCE=${VEK_MAN_PAGE}"
              "-DVEK_MAN_OUTPUT=${VEK_MAN_PAGE_GZ}"
              -P "${CMAKE_CURRENT_LIST_FILE}"
      DEPENDS "${VEK_MAN_PAGE}" "${CMAKE_CURRENT_LIST_FILE}"
      COMMENT "Compressing the manual page ${page}.1"
      VERBATIM)
    add_custom_target(${page}_manpage ALL DEPENDS "${VEK_MAN_PAGE_GZ}")
    install(FILES "${VEK_MAN_PAGE_GZ}" DESTINATION "${CMAKE_INSTALL_MANDIR}/man1")
  else()
    install(FILES "${VEK_MAN_PAGE}" DESTINATION "${CMAKE_INSTALL_MANDIR}/man1")
  endif()
endforeach()

# --- Debian package --------------------------------------------------------------
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME vek)
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_PACKAGE_VENDOR "The vek authors")
set(CPACK_PACKAGE_CONTACT "The vek authors <vek@example.org>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_DESCRIPTION}")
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

set(CPACK_DEBIAN_PACKAGE_MAINTAINER "The vek authors <vek@example.org>")
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# Dependencies on the C and C++ runtime come from dpkg-shlibdeps (dpkg-dev).
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# vek_1.0.0_amd64.deb rather than vek-1.0.0-Linux.deb.
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)

include(CPack)
