// The command-line option parser. It knows options only by the names they are
// declared with and the settings they fill; it knows nothing of archives.
//
// Arguments are byte strings and are never converted: a value or a file
// argument leaves the parser with exactly the bytes it came with.
#pragma once

#include <initializer_list>
#include <source_location>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "io/exception.h"

namespace vek {

// Option text that is not well-formed UTF-8: "invalid UTF-8 sequence".
class UnicodeException : public Exception {
 public:
  explicit UnicodeException(std::source_location where = std::source_location::current());

  const char* kindName() const noexcept override { return "UnicodeException"; }
};

struct ParserSettings {
  // When on, names match byte for byte only; when off, they also match once
  // both are upper-cased (ASCII letters only), and an argument's name must
  // then be well-formed UTF-8.
  bool caseSensitive = false;
  // When on, "-abc" stands for "-a -b -c"; when off, it is the short name "abc".
  bool bundling = false;
  // When on, options that no entry of the table recognises stay in the list
  // instead of failing the parse.
  bool passThrough = false;
  // When on, every walk over the list ends at the first argument that does
  // not begin with "-", so options after a file argument are left alone.
  bool stopAtNonOption = false;
  // With `bundling` on: when on, a letter of a bundle that names a value
  // option takes the rest of the bundle as its value ("-Cdir", "-lCdir"),
  // bytes as they are; when off, every letter of a bundle is an option.
  bool attachedValues = false;
  // When on, "-" alone is an argument like any other (standard input, by
  // custom), not an option to reject.
  bool dashIsArgument = false;
};

// One entry of the option table: its names separated by "|", long name first
// ("output|o"), and the setting it fills. A flag (bool) is set to true by its
// first occurrence; a value option (std::string) takes the value of every
// occurrence, the last one winning; a list option (a vector of them) keeps
// the value of every occurrence, in order. The declaration text and the
// setting must outlive the parse.
struct Option {
  std::string_view declaration;
  std::variant<bool*, std::string*, std::vector<std::string>*> setting;
};

// Parses `arguments` (element 0 is the program name, which is never examined
// or changed) against `options`, editing the list in place.
//
// Each option in turn walks the list from element 1 up to the end or to the
// first "--". On its way it splits bundles (with `bundling` on, a single dash
// followed by several characters becomes one "-" argument per character) and
// removes each argument that names the option, together with the value it
// takes: the text after "=" of a long form ("--output=a.vek", "--o=a.vek")
// when that text is not empty, and otherwise the argument that follows,
// whatever it is. A last walk rejects every remaining argument that begins
// with "-" and stands before the first "--". On success the list holds the
// program name and the arguments that were not consumed, in their order,
// the first "--" included.
//
// Raises, in the order the walks meet them:
// - `Exception` "Invalid arguments string passed: program name missing" when
//   the list is empty;
// - `UnicodeException` when the text after a single dash (with `bundling` on),
//   or a name compared ignoring case, is not well-formed UTF-8;
// - `Exception` "Missing value for argument {argument}." when a value option
//   is the last argument and carries no value after "=";
// - `Exception` "Unrecognized option {argument}" for the first argument that
//   no option consumed.
// Settings filled before a failure keep what they were given.
void parseOptions(std::vector<std::string>& arguments, const ParserSettings& settings,
                  std::span<const Option> options);

void parseOptions(std::vector<std::string>& arguments, const ParserSettings& settings,
                  std::initializer_list<Option> options);

}  // namespace vek
