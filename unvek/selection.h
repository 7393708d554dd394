// Which entries a run takes: those a NAME names, those below a NAME that is
// a directory, and those a pattern matches, less those an exclusion matches.
// Names and patterns are the user's; entry names are the archive's, so every
// test is linear in the entry name's length times the pattern's.
#pragma once

#include <bitset>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace vek {

// Whether `name` matches `pattern` as fnmatch(3) matches with no flags: `*`
// any bytes, `/` too; `?` one byte; `[...]` one byte of a set, with ranges
// and `!` or `^` to negate; `\` takes the next byte as it is. Bytes are
// compared as bytes. Time O(|pattern| x |name|).
bool matchesPattern(std::string_view pattern, std::string_view name);

// Whether `text` holds `*`, `?` or `[`, and so is a pattern.
bool isPattern(std::string_view text);

class Selection {
 public:
  // `wanted`: NAMEs, in command-line order, each a pattern when it holds a
  // wildcard and `wildcards` is on; `excluded`: patterns whose matches are
  // left out, along with everything below a directory one matches.
  Selection(const std::vector<std::string>& wanted, const std::vector<std::string>& excluded,
            bool wildcards);

  // Whether the entry `name` is taken; counts what selected it.
  bool selects(std::string_view name);

  // Whether any NAME was given: without one, every entry not excluded is taken.
  bool narrowed() const noexcept { return !_wanted.empty(); }

  // The NAMEs, in command-line order, that have selected nothing so far,
  // each with whether it is a pattern.
  struct Unmatched {
    std::string text;
    bool pattern;
  };
  std::vector<Unmatched> unmatched() const;

  // For taking entries in the order of the NAMEs: how many were given; the
  // NAME at `index`, if it is a plain name; whether it may have selected
  // others than the entry of its own name (as a pattern, or as a directory
  // with entries below it); and whether it selects `name`.
  std::size_t size() const noexcept { return _wanted.size(); }
  const std::string* plainName(std::size_t index) const;
  bool selectsOthers(std::size_t index) const;
  bool selectedBy(std::size_t index, std::string_view name) const;

 private:
  // A pattern taken apart once: each token a byte of a set, or a star.
  struct Pattern {
    explicit Pattern(std::string_view text);
    // Whether it matches all of `name` or, with `prefixes`, the part of it
    // before some `/`.
    bool matches(std::string_view name, bool prefixes) const;
    struct Token {
      bool star = false;
      std::bitset<256> bytes;
    };
    static bool takeSet(std::string_view text, std::size_t& at, Token& token);
    std::vector<Token> tokens;
  };

  struct Wanted {
    std::string text;  // a pattern, or a name without its trailing slashes
    std::optional<Pattern> pattern;
    bool matched = false;
    bool matchedBelow = false;  // an entry below it, as a directory
  };

  std::vector<Wanted> _wanted;
  std::vector<std::size_t> _patterns;  // indexes into _wanted
  std::vector<Pattern> _excluded;
  // The first plain NAME of each text, and the lengths they have: an
  // entry's name is looked up only for its leading directories of such a
  // length.
  std::unordered_map<std::string_view, std::size_t> _plain;
  std::unordered_set<std::size_t> _plainLengths;

  friend bool matchesPattern(std::string_view pattern, std::string_view name);
};

}  // namespace vek
