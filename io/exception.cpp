/*
 * Composes the texts that failures carry and stores them with the place that raised them. The
 * derived constructors turn a message or path and an error number into finished text before the
 * base class takes it. Both composers restore errno on leaving, even by an exception.
 */
#include "io/exception.h"

#include <cerrno>
#include <cstring>
#include <utility>

namespace vek {

namespace {

// Keeps `errno` as it was for the lifetime of a message composition, so that
// building a failure never changes what the failed call left behind.
class ErrnoGuard {
 public:
  ErrnoGuard() : _saved(errno) {}
  ~ErrnoGuard() { errno = _saved; }
  ErrnoGuard(const ErrnoGuard&) = delete;
  ErrnoGuard& operator=(const ErrnoGuard&) = delete;

 private:
  int _saved;
};

}  // namespace

std::string quoted(std::string_view text) {
  std::string result = "`";
  result += text;
  result += '\'';
  return result;
}

std::string errnoText(std::string_view message, int errorNumber) {
  ErrnoGuard guard;
  char buffer[1024];
  // The GNU form may return a static string and leave `buffer` untouched, so only the returned
  // pointer is read.
  const char* text = strerror_r(errorNumber, buffer, sizeof buffer);
  std::string composed(message);
  composed += " (";
  composed += text;
  composed += ')';
  return composed;
}

namespace {

std::string composeFile(std::string_view path, int errorNumber) {
  ErrnoGuard guard;
  const char* text = std::strerror(errorNumber);
  std::string composed(path);
  if (text != nullptr && *text != '\0') {
    composed += ": ";
    composed += text;
  }
  return composed;
}

}  // namespace

// `_file` keeps the bare pointer: a source location's file name has static storage.
Exception::Exception(std::string message, std::source_location where)
    : _message(std::move(message)), _file(where.file_name()), _line(where.line()) {}

// `where` is passed on explicitly; the base's default argument would record this constructor
// instead of the caller.
ErrnoException::ErrnoException(std::string_view message, int errorNumber,
                               std::source_location where)
    : Exception(errnoText(message, errorNumber), where), _errorNumber(errorNumber) {}

FileException::FileException(std::string_view path, int errorNumber, std::source_location where)
    : Exception(composeFile(path, errorNumber), where), _errorNumber(errorNumber) {}

}  // namespace vek
