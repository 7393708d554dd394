// Force-included into the fuzz build. clang 14 lacks the builtin that the
// standard library's <source_location> needs, so the header there defines
// nothing; this fills the gap with the older per-field builtins, which clang
// evaluates at the call site just the same. With a compiler whose library
// already provides the type, it changes nothing.
#pragma once

#include <source_location>
#include <version>

#if !defined(__cpp_lib_source_location)
namespace std {
struct source_location {
  static constexpr source_location current(const char* file = __builtin_FILE(),
                                           const char* function = __builtin_FUNCTION(),
                                           unsigned line = __builtin_LINE(),
                                           unsigned column = __builtin_COLUMN()) noexcept {
    source_location where;
    where._file = file;
    where._function = function;
    where._line = line;
    where._column = column;
    return where;
  }
  constexpr source_location() noexcept = default;
  constexpr const char* file_name() const noexcept { return _file; }
  constexpr const char* function_name() const noexcept { return _function; }
  constexpr unsigned line() const noexcept { return _line; }
  constexpr unsigned column() const noexcept { return _column; }

 private:
  const char* _file = "";
  const char* _function = "";
  unsigned _line = 0;
  unsigned _column = 0;
};
}  // namespace std
#endif
