// Fuzz target: the option parser on arbitrary argument lists.
//
// The input, split at NUL bytes, is the whole argument list, program name
// included (an empty input is an empty list). The parser runs with the
// driver's four options and settings; a small model of the parsing rules,
// written here without the parser's code, must agree with it on the failure
// (kind and message) or on the remaining list, and on every setting.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/options.h"
#include "fuzz/harness.h"
#include "vek/command_line.h"

namespace {

using vekfuzz::fail;

using Settings = vek::CommandLine;

// Filled by both expected() and actual(), so the two runs can be compared field by field. Settings
// and arguments are kept after a failure too, as they stood when parsing stopped; kind and message
// stay empty unless failed is set.
struct Outcome {
  Settings settings;
  std::vector<std::string> arguments;
  bool failed = false;
  std::string kind;
  std::string message;
};

// The characters of `text`, each as its bytes, or nothing when `text` is not
// well-formed UTF-8: no overlong form, no surrogate, nothing past U+10FFFF.
std::optional<std::vector<std::string>> characters(std::string_view text) {
  std::vector<std::string> found;
  for (std::size_t at = 0; at < text.size();) {
    const auto lead = static_cast<unsigned char>(text[at]);
    std::size_t length = 0;
    std::uint32_t value = 0;
    if (lead < 0x80) {
      length = 1;
      value = lead;
    } else if ((lead & 0xE0) == 0xC0) {
      length = 2;
      value = lead & 0x1F;
    } else if ((lead & 0xF0) == 0xE0) {
      length = 3;
      value = lead & 0x0F;
    } else if ((lead & 0xF8) == 0xF0) {
      length = 4;
      value = lead & 0x07;
    } else {
      return std::nullopt;
    }
    // A sequence cut short by the end of the text is ill-formed; the check also keeps the loop
    // below inside the text.
    if (text.size() - at < length) return std::nullopt;
    for (std::size_t i = 1; i < length; ++i) {
      const auto next = static_cast<unsigned char>(text[at + i]);
      if ((next & 0xC0) != 0x80) return std::nullopt;
      value = value << 6 | (next & 0x3F);
    }
    // Indexed by sequence length. The bytes C0 80 decode to 0, below the 0x80 that a two-byte form
    // must reach, so they are refused.
    constexpr std::uint32_t smallest[] = {0, 0, 0x80, 0x800, 0x10000};
    if (value < smallest[length] || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) {
      return std::nullopt;
    }
    found.emplace_back(text.substr(at, length));
    at += length;
  }
  return found;
}

// Thrown by model() and names() and turned into a failed Outcome by expected().
struct Refusal {
  std::string kind;
  std::string message;
};

// Changes ASCII letters only; bytes of longer UTF-8 sequences pass through as they are.
std::string upper(std::string_view text) {
  std::string result(text);
  for (char& c : result) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return result;
}

bool beginsWithDash(std::string_view argument) { return !argument.empty() && argument[0] == '-'; }

// Whether `argument` names an option called by `names`, long name first.
bool names(std::string_view argument, const std::vector<std::string>& candidates) {
  if (!beginsWithDash(argument)) return false;
  // Either name fits either dash form: "--o=x" is cut to "o" and matches the short name.
  std::string_view name = argument.substr(1);
  if (argument.size() >= 3 && argument[1] == '-') {
    name = argument.substr(2);
    name = name.substr(0, name.find('='));
  }
  for (const std::string& candidate : candidates) {
    if (name == candidate) return true;
    // Only the name is checked, after an exact match has failed, so ill-formed bytes after the "="
    // of "--output=" are accepted.
    if (!characters(name)) throw Refusal{"UnicodeException", "invalid UTF-8 sequence"};
    if (upper(name) == upper(candidate)) return true;
  }
  return false;
}

// The text after the first "=" of a long form, if there is one.
std::optional<std::string> assigned(std::string_view argument) {
  if (argument.size() < 3 || argument[1] != '-') return std::nullopt;
  const std::size_t equals = argument.find('=', 2);
  if (equals == std::string_view::npos) return std::nullopt;
  return std::string(argument.substr(equals + 1));
}

// Makes one pass over the list per option and removes what it consumes, so table order decides
// before list order. In "vek -o -c" the output pass runs first and takes "-c" as its value,
// leaving compress unset.
void model(std::vector<std::string>& list, Settings& settings) {
  if (list.empty())
    throw Refusal{"Exception", "Invalid arguments string passed: program name missing"};
  // A null flag marks the option that takes a value.
  struct Declared {
    std::vector<std::string> names;
    bool* flag;
  };
  const Declared table[] = {{{"output", "o"}, nullptr},
                            {{"compress", "c"}, &settings.compress},
                            {{"decompress", "d"}, &settings.decompress},
                            {{"help", "h"}, &settings.help}};
  for (const Declared& option : table) {
    std::size_t at = 1;
    while (at < list.size()) {
      const std::string argument = list[at];
      if (argument == "--") break;
      if (beginsWithDash(argument) && (argument.size() == 1 || argument[1] != '-')) {
        const auto pieces = characters(std::string_view(argument).substr(1));
        if (!pieces) throw Refusal{"UnicodeException", "invalid UTF-8 sequence"};
        // "-cd" becomes "-c" and "-d" in the same place, and the first piece is then examined
        // again. The split stays for later passes, and in "-ofile" the output becomes "-f", not
        // "file". A lone "-" has no pieces and is left for the last loop to refuse.
        if (pieces->size() > 1) {
          list.erase(list.begin() + static_cast<std::ptrdiff_t>(at));
          // Inserting backwards at one position keeps the pieces in their order.
          for (std::size_t i = pieces->size(); i-- > 0;) {
            list.insert(list.begin() + static_cast<std::ptrdiff_t>(at), "-" + (*pieces)[i]);
          }
          continue;
        }
      }
      if (!names(argument, option.names)) {
        ++at;
        continue;
      }
      // After this, `at` already indexes the following argument, which is why the value is read
      // there and the loop continues without advancing.
      list.erase(list.begin() + static_cast<std::ptrdiff_t>(at));
      if (option.flag != nullptr) {
        *option.flag = true;
        // Ends the pass at the first match, so a second "-c" stays in the list and is refused
        // below as unrecognized. A value attached to a flag, as in "--compress=x", is dropped.
        break;
      }
      // An empty value, as in "--output=", falls through to the next argument. When output is
      // given repeatedly, the last one wins.
      if (const auto value = assigned(argument); value && !value->empty()) {
        settings.output = *value;
        continue;
      }
      if (at >= list.size())
        throw Refusal{"Exception", "Missing value for argument " + argument + "."};
      // Whatever follows is taken, even "--" or something that looks like an option.
      settings.output = list[at];
      list.erase(list.begin() + static_cast<std::ptrdiff_t>(at));
    }
  }
  // Runs after all passes, since only then is a leftover dash argument known to belong to no
  // option.
  for (std::size_t at = 1; at < list.size(); ++at) {
    if (list[at] == "--") break;
    if (beginsWithDash(list[at])) throw Refusal{"Exception", "Unrecognized option " + list[at]};
  }
}

Outcome expected(std::vector<std::string> list) {
  Outcome outcome;
  try {
    model(list, outcome.settings);
  } catch (const Refusal& refusal) {
    outcome.failed = true;
    outcome.kind = refusal.kind;
    outcome.message = refusal.message;
  }
  outcome.arguments = std::move(list);
  return outcome;
}

// Through the driver's own command line.
Outcome actual(std::vector<std::string> list) {
  Outcome outcome;
  try {
    vek::parseCommandLine(list, outcome.settings);
  } catch (const vek::Exception& failure) {
    // Any other exception type escapes and ends the run as a crash.
    outcome.failed = true;
    outcome.kind = failure.kindName();
    outcome.message = failure.message();
  }
  outcome.arguments = std::move(list);
  return outcome;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<std::string> list;
  if (size > 0) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    std::size_t from = 0;
    for (;;) {
      const std::size_t nul = input.find('\0', from);
      // On the last piece nul is npos, and substr clamps the huge count to the end. Input ending
      // in NUL therefore yields a final empty argument.
      list.emplace_back(input.substr(from, nul - from));
      if (nul == std::string_view::npos) break;
      from = nul + 1;
    }
  }
  const Outcome want = expected(list);
  const Outcome got = actual(list);
  if (got.failed != want.failed || got.kind != want.kind || got.message != want.message) {
    fail("parser %s %s \"%s\", model %s %s \"%s\"", got.failed ? "failed" : "passed",
         got.kind.c_str(), got.message.c_str(), want.failed ? "failed" : "passed",
         want.kind.c_str(), want.message.c_str());
  }
  // Compared after failures too, so both must have set the same options before stopping.
  if (!(got.settings == want.settings)) fail("the parser and the model fill different settings");
  // After a failure the half-consumed lists may differ, so only successful runs are held to this.
  if (!got.failed && got.arguments != want.arguments) {
    fail("the parser and the model leave different arguments");
  }
  if (!got.arguments.empty() && got.arguments[0] != list[0]) fail("the program name was changed");
  return 0;
}
