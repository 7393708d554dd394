#include "cli/options.h"

#include <cstddef>
#include <iterator>
#include <optional>
#include <utility>

#include "cli/utf8.h"

namespace vek {

UnicodeException::UnicodeException(std::source_location where)
    : Exception("invalid UTF-8 sequence", where) {}

namespace {

// The characters of `text`, each as the bytes that encode it.
std::vector<std::string_view> codePoints(std::string_view text) {
  std::vector<std::string_view> points;
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t length = utf8SequenceLength(text, at);
    if (length == 0) throw UnicodeException();
    points.push_back(text.substr(at, length));
    at += length;
  }
  return points;
}

char upperAscii(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

// Upper-casing byte by byte equals upper-casing character by character here,
// because only ASCII letters change and no byte of a multi-byte UTF-8
// sequence is ASCII.
bool equalUpperCase(std::string_view left, std::string_view right) {
  if (left.size() != right.size()) return false;
  for (std::size_t index = 0; index < left.size(); ++index) {
    if (upperAscii(left[index]) != upperAscii(right[index])) return false;
  }
  return true;
}

// The name an argument gives, and for a long form the text after its first
// "=", when it has one.
struct Form {
  std::string_view name;
  std::optional<std::string_view> value;
};

// One parse over one argument list.
class Parser {
 public:
  Parser(std::vector<std::string>& arguments, const ParserSettings& settings,
         std::span<const Option> options)
      : _arguments(arguments), _settings(settings), _options(options) {}

  // Consumes the occurrences of `option`: the first one of a flag, every one
  // of a value option.
  void walk(const Option& option) {
    const std::vector<std::string_view> names = namesOf(option.declaration);
    std::size_t position = 1;
    while (position < _arguments.size()) {
      const std::string& argument = _arguments[position];
      if (argument == _endOfOptions) return;
      if (_settings.stopAtNonOption && !beginsWithDash(argument)) return;
      // A bundle is replaced by its pieces where it stood; the loop then looks
      // at the first piece at this same position, as if each had been given
      // on its own.
      if (_settings.bundling && beginsWithSingleDash(argument) && splitBundle(position)) continue;
      if (!matches(names, argument)) {
        ++position;
        continue;
      }
      // Taken out first, so that the argument after it now stands at
      // `position`, where a missing value is looked for.
      const std::string matched = std::move(_arguments[position]);
      erase(position);
      if (bool* const* flag = std::get_if<bool*>(&option.setting)) {
        **flag = true;
        return;  // a repeated flag is left for rejectUnrecognized to name
      }
      const auto take = [&](std::string value) {
        if (std::string* const* one = std::get_if<std::string*>(&option.setting)) {
          **one = std::move(value);
        } else {
          std::get<std::vector<std::string>*>(option.setting)->push_back(std::move(value));
        }
      };
      const Form form = formOf(matched);
      if (form.value && !form.value->empty()) {
        take(std::string(*form.value));
        continue;
      }
      if (position >= _arguments.size()) {
        throw Exception("Missing value for argument " + matched + ".");
      }
      take(std::move(_arguments[position]));
      erase(position);
    }
  }

  // Fails on the first argument left before "--" that looks like an option.
  void rejectUnrecognized() const {
    if (_settings.passThrough) return;
    for (std::size_t position = 1; position < _arguments.size(); ++position) {
      const std::string& argument = _arguments[position];
      if (argument == _endOfOptions) return;
      if (beginsWithDash(argument) && !(_settings.dashIsArgument && argument.size() == 1)) {
        throw Exception("Unrecognized option " + argument);
      }
      if (_settings.stopAtNonOption) return;
    }
  }

 private:
  static constexpr char _dash = '-';
  static constexpr char _assignment = '=';
  static constexpr char _nameSeparator = '|';
  static constexpr std::string_view _endOfOptions = "--";

  static bool beginsWithDash(std::string_view argument) {
    return !argument.empty() && argument[0] == _dash;
  }

  // "-" alone counts: it has no second byte to be a dash.
  static bool beginsWithSingleDash(std::string_view argument) {
    return beginsWithDash(argument) && (argument.size() == 1 || argument[1] != _dash);
  }

  static bool isLongForm(std::string_view argument) {
    return argument.size() >= 3 && argument[0] == _dash && argument[1] == _dash;
  }

  static Form formOf(std::string_view argument) {
    if (!isLongForm(argument)) return {argument.substr(1), std::nullopt};
    const std::string_view text = argument.substr(2);
    const std::size_t assignment = text.find(_assignment);
    if (assignment == std::string_view::npos) return {text, std::nullopt};
    return {text.substr(0, assignment), text.substr(assignment + 1)};
  }

  static std::vector<std::string_view> namesOf(std::string_view declaration) {
    std::vector<std::string_view> names;
    for (;;) {
      const std::size_t separator = declaration.find(_nameSeparator);
      names.push_back(declaration.substr(0, separator));
      if (separator == std::string_view::npos) return names;
      declaration.remove_prefix(separator + 1);
    }
  }

  void erase(std::size_t position) {
    _arguments.erase(_arguments.begin() + static_cast<std::ptrdiff_t>(position));
  }

  // The first name of the value option that `name` names, or nothing.
  std::optional<std::string_view> valueOptionNamed(std::string_view name) const {
    for (const Option& option : _options) {
      if (std::holds_alternative<bool*>(option.setting)) continue;
      const std::vector<std::string_view> names = namesOf(option.declaration);
      for (std::string_view candidate : names) {
        if (candidate == name || (!_settings.caseSensitive && equalUpperCase(candidate, name))) {
          return names.front();
        }
      }
    }
    return std::nullopt;
  }

  // Replaces a bundle at `position` by its pieces; answers whether it was one.
  bool splitBundle(std::size_t position) {
    const std::string_view text = std::string_view(_arguments[position]).substr(1);
    std::vector<std::string> pieces;
    for (std::size_t at = 0; at < text.size();) {
      const std::size_t length = utf8SequenceLength(text, at);
      if (length == 0) throw UnicodeException();
      const std::string_view point = text.substr(at, length);
      at += length;
      const std::optional<std::string_view> valued =
          _settings.attachedValues ? valueOptionNamed(point) : std::nullopt;
      if (valued && at < text.size()) {
        // The long form with "=" holds the value as one argument that no
        // later walk splits again or takes for an option of its own.
        std::string piece = "--";
        piece += *valued;
        piece += _assignment;
        piece += text.substr(at);
        pieces.push_back(std::move(piece));
        break;
      }
      std::string piece(1, _dash);
      piece += point;
      pieces.push_back(std::move(piece));
    }
    if (pieces.empty() || (pieces.size() == 1 && pieces.front() == _arguments[position])) {
      return false;
    }
    erase(position);
    _arguments.insert(_arguments.begin() + static_cast<std::ptrdiff_t>(position),
                      std::make_move_iterator(pieces.begin()),
                      std::make_move_iterator(pieces.end()));
    return true;
  }

  bool matches(const std::vector<std::string_view>& names, std::string_view argument) const {
    if (!beginsWithDash(argument)) return false;
    const std::string_view name = formOf(argument).name;
    bool decoded = false;
    for (std::string_view candidate : names) {
      if (name == candidate) return true;
      if (_settings.caseSensitive) continue;
      // Decoding only rejects ill-formed names; the comparison needs no
      // decoded characters (see equalUpperCase).
      if (!decoded) {
        codePoints(name);
        decoded = true;
      }
      if (equalUpperCase(name, candidate)) return true;
    }
    return false;
  }

  std::vector<std::string>& _arguments;
  const ParserSettings& _settings;
  std::span<const Option> _options;
};

}  // namespace

void parseOptions(std::vector<std::string>& arguments, const ParserSettings& settings,
                  std::span<const Option> options) {
  if (arguments.empty()) {
    throw Exception("Invalid arguments string passed: program name missing");
  }
  Parser parser(arguments, settings, options);
  for (const Option& option : options) parser.walk(option);
  parser.rejectUnrecognized();
}

void parseOptions(std::vector<std::string>& arguments, const ParserSettings& settings,
                  std::initializer_list<Option> options) {
  parseOptions(arguments, settings, std::span<const Option>(options.begin(), options.size()));
}

}  // namespace vek
