#include "unvek/selection.h"

#include <algorithm>

namespace vek {

namespace {

std::string_view withoutTrailingSlashes(std::string_view name) {
  while (name.size() > 1 && name.back() == '/') name.remove_suffix(1);
  return name;
}

// One member of a set at `at`, a backslash taking the next byte as it is;
// moves `at` past it.
unsigned char memberAt(std::string_view text, std::size_t& at) {
  if (text[at] == '\\' && at + 1 < text.size()) {
    at += 2;
    return static_cast<unsigned char>(text[at - 1]);
  }
  return static_cast<unsigned char>(text[at++]);
}

}  // namespace

// A set `[...]` at `at`: ranges, `!` or `^` first to negate, a `]` first as a
// member. Without its `]` it is no set, and the `[` a byte like any other.
bool Selection::Pattern::takeSet(std::string_view text, std::size_t& at, Token& token) {
  std::size_t next = at + 1;
  const bool negated = next < text.size() && (text[next] == '!' || text[next] == '^');
  if (negated) ++next;
  std::bitset<256> members;
  for (bool first = true; next < text.size(); first = false) {
    if (text[next] == ']' && !first) {
      token.bytes = negated ? ~members : members;
      at = next + 1;
      return true;
    }
    const unsigned char low = memberAt(text, next);
    if (next + 1 < text.size() && text[next] == '-' && text[next + 1] != ']') {
      ++next;
      const unsigned char high = memberAt(text, next);
      for (unsigned value = low; value <= high; ++value) members.set(value);
    } else {
      members.set(low);
    }
  }
  return false;
}

Selection::Pattern::Pattern(std::string_view text) {
  for (std::size_t at = 0; at < text.size();) {
    Token token;
    const auto byte = static_cast<unsigned char>(text[at]);
    if (byte == '*') {
      token.star = true;
      ++at;
    } else if (byte == '?') {
      token.bytes.set();
      ++at;
    } else if (byte == '[' && takeSet(text, at, token)) {
      // `at` is past the set.
    } else if (byte == '\\' && at + 1 < text.size()) {
      token.bytes.set(static_cast<unsigned char>(text[at + 1]));
      at += 2;
    } else {
      token.bytes.set(byte);
      ++at;
    }
    tokens.push_back(token);
  }
}

bool Selection::Pattern::matches(std::string_view name, bool prefixes) const {
  // Every way of matching at once: a state is a number of tokens matched,
  // so no input can make the match backtrack.
  const std::size_t count = tokens.size();
  std::vector<char> states(count + 1);
  std::vector<char> next(count + 1);
  // A star also matches nothing: the state after it is reached at once.
  const auto close = [&](std::vector<char>& set) {
    for (std::size_t i = 0; i < count; ++i) {
      if (set[i] && tokens[i].star) set[i + 1] = 1;
    }
  };
  states[0] = 1;
  close(states);
  for (const char byte : name) {
    if (prefixes && byte == '/' && states[count]) return true;
    std::fill(next.begin(), next.end(), 0);
    bool any = false;
    for (std::size_t i = 0; i < count; ++i) {
      if (!states[i]) continue;
      if (tokens[i].star) {
        next[i] = 1;
        any = true;
      } else if (tokens[i].bytes.test(static_cast<unsigned char>(byte))) {
        next[i + 1] = 1;
        any = true;
      }
    }
    if (!any) return false;
    close(next);
    states.swap(next);
  }
  return states[count] != 0;
}

bool matchesPattern(std::string_view pattern, std::string_view name) {
  return Selection::Pattern(pattern).matches(name, false);
}

bool isPattern(std::string_view text) {
  return text.find_first_of("*?[") != std::string_view::npos;
}

Selection::Selection(const std::vector<std::string>& wanted,
                     const std::vector<std::string>& excluded, bool wildcards) {
  // A directory's trailing slash adds nothing: what lies below it goes too.
  for (const std::string& text : excluded) _excluded.emplace_back(withoutTrailingSlashes(text));
  _wanted.reserve(wanted.size());
  for (const std::string& text : wanted) {
    Wanted one;
    if (wildcards && isPattern(text)) {
      one.text = text;
      one.pattern.emplace(text);
    } else {
      one.text = withoutTrailingSlashes(text);
    }
    _wanted.push_back(std::move(one));
  }
  // Filled once `_wanted` no longer moves: the keys are views of its texts.
  for (std::size_t i = 0; i < _wanted.size(); ++i) {
    if (_wanted[i].pattern) {
      _patterns.push_back(i);
    } else if (_plain.emplace(_wanted[i].text, i).second) {
      _plainLengths.insert(_wanted[i].text.size());
    }
  }
}

bool Selection::selects(std::string_view name) {
  for (const Pattern& pattern : _excluded) {
    if (pattern.matches(name, true)) return false;
  }
  if (_wanted.empty()) return true;
  bool taken = false;
  // The name itself, then each directory it lies below.
  for (std::string_view part = name;;) {
    if (_plainLengths.contains(part.size())) {
      if (const auto found = _plain.find(part); found != _plain.end()) {
        Wanted& one = _wanted[found->second];
        one.matched = true;
        one.matchedBelow = one.matchedBelow || part.size() < name.size();
        taken = true;
      }
    }
    const std::size_t slash = part.rfind('/');
    if (slash == std::string_view::npos) break;
    part = part.substr(0, slash);
  }
  for (const std::size_t i : _patterns) {
    if (_wanted[i].pattern->matches(name, false)) {
      _wanted[i].matched = true;
      taken = true;
    }
  }
  return taken;
}

const std::string* Selection::plainName(std::size_t index) const {
  return _wanted[index].pattern ? nullptr : &_wanted[index].text;
}

bool Selection::selectsOthers(std::size_t index) const {
  const Wanted& one = _wanted[index];
  return one.pattern ? one.matched : _wanted[_plain.at(one.text)].matchedBelow;
}

bool Selection::selectedBy(std::size_t index, std::string_view name) const {
  const Wanted& one = _wanted[index];
  if (one.pattern) return one.pattern->matches(name, false);
  const std::string_view text = one.text;
  return name.starts_with(text) &&
         (name.size() == text.size() || name[text.size()] == '/' || text.back() == '/');
}

std::vector<Selection::Unmatched> Selection::unmatched() const {
  std::vector<Unmatched> found;
  for (const Wanted& one : _wanted) {
    // A NAME given twice is matched where it was first given.
    const bool matched = one.pattern ? one.matched : _wanted[_plain.at(one.text)].matched;
    if (!matched) found.push_back({one.text, one.pattern.has_value()});
  }
  return found;
}

}  // namespace vek
