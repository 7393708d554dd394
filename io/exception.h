// The failure kinds of the file layer and of everything built on it.
//
// Every failure carries a message composed once, at construction, and the
// place that raised it: the raising check's source file, relative to the
// source root, and its line.
#pragma once

#include <cstdint>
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

// A read of a file that failed at `offset`; it reports as the ErrnoException
// it is, and lets a reader tell where its own file failed.
class ReadException : public ErrnoException {
 public:
  ReadException(std::string_view message, int errorNumber, std::uint64_t offset,
                std::source_location where = std::source_location::current())
      : ErrnoException(message, errorNumber, where), _offset(offset) {}

  // Where the read that failed began.
  std::uint64_t offset() const noexcept { return _offset; }

 private:
  std::uint64_t _offset;
};

// A file that ended at `offset`, `missing` bytes short of a read that had to
// be whole: it changed beneath the reader.
class EndedException : public Exception {
 public:
  EndedException(std::string message, std::uint64_t offset, std::uint64_t missing,
                 std::source_location where = std::source_location::current())
      : Exception(std::move(message), where), _offset(offset), _missing(missing) {}

  std::uint64_t offset() const noexcept { return _offset; }
  std::uint64_t missing() const noexcept { return _missing; }

 private:
  std::uint64_t _offset;
  std::uint64_t _missing;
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
