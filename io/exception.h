// The failure kinds of the file layer and of everything built on it.
//
// Every failure carries a message composed once, at construction, and the
// place that raised it: the raising check's source file, relative to the
// source root, and its line.
#pragma once

#include <exception>
#include <source_location>
#include <string>
#include <string_view>

namespace vek {

// `text` as messages quote a path or a name: "`{text}'".
std::string quoted(std::string_view text);

// "{message} ({error})", where {error} is the system's text for
// `errorNumber` (GNU `strerror_r`): how every failed platform call is told.
// Leaves errno as it was.
std::string errnoText(std::string_view message, int errorNumber);

class Exception : public std::exception {
 public:
  explicit Exception(std::string message,
                     std::source_location where = std::source_location::current());

  const char* what() const noexcept override { return _message.c_str(); }
  const std::string& message() const noexcept { return _message; }
  const char* file() const noexcept { return _file; }
  unsigned line() const noexcept { return _line; }

  // The unqualified name of the failure's kind, as reports spell it.
  virtual const char* kindName() const noexcept { return "Exception"; }

 private:
  std::string _message;
  const char* _file;
  unsigned _line;
};

// A failed platform call: "{message} ({error})", where {error} is the
// system's text for `errorNumber` (GNU `strerror_r`).
class ErrnoException : public Exception {
 public:
  ErrnoException(std::string_view message, int errorNumber,
                 std::source_location where = std::source_location::current());

  int errorNumber() const noexcept { return _errorNumber; }
  const char* kindName() const noexcept override { return "ErrnoException"; }

 private:
  int _errorNumber;
};

// A failed path test: "{path}: {error}", or "{path}" alone when the system
// has no text for `errorNumber` (`strerror`).
class FileException : public Exception {
 public:
  FileException(std::string_view path, int errorNumber,
                std::source_location where = std::source_location::current());

  int errorNumber() const noexcept { return _errorNumber; }
  const char* kindName() const noexcept override { return "FileException"; }

 private:
  int _errorNumber;
};

}  // namespace vek
