/*
 * Turns raw entry names into text for people and JSON, into folded keys for comparing paths, and
 * into components to create on disk. Names are byte strings that need not be UTF-8, so escaping
 * and JSON output walk them by `utf8SequenceLength` and treat a byte with length 0 alone. utf8proc
 * supplies character categories and case folding. A name that cannot be extracted is reported
 * through the plan's `refusal`, not thrown. No state is kept between calls.
 */
#include "unvek/names.h"

#include <utf8proc.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "cli/utf8.h"
#include "io/exception.h"

namespace vek {

namespace {

// Three digits are written even for small values, so a digit that follows in the name cannot be
// read as part of the escape. Byte 0x9F gives 2, 3 and 7, hence \237.
void appendOctal(std::string& text, unsigned char byte) {
  text += '\\';
  text += static_cast<char>('0' + (byte >> 6));
  text += static_cast<char>('0' + ((byte >> 3) & 7));
  text += static_cast<char>('0' + (byte & 7));
}

// The short escape of a control byte, or 0 when it has none.
char shortEscape(unsigned char byte) {
  switch (byte) {
    case '\a':
      return 'a';
    case '\b':
      return 'b';
    case '\t':
      return 't';
    case '\n':
      return 'n';
    case '\v':
      return 'v';
    case '\f':
      return 'f';
    case '\r':
      return 'r';
    default:
      return 0;
  }
}

// Whether the character of the well-formed sequence `sequence` is one that
// shows nothing yet moves or hides the text around it: a format character
// (bidirectional controls, zero-width ones, the byte order mark) or a line or
// paragraph separator.
bool invisible(std::string_view sequence, utf8proc_int32_t& point) {
  const auto* bytes = reinterpret_cast<const utf8proc_uint8_t*>(sequence.data());
  if (utf8proc_iterate(bytes, static_cast<utf8proc_ssize_t>(sequence.size()), &point) < 0) {
    return false;
  }
  const utf8proc_category_t category = utf8proc_category(point);
  return category == UTF8PROC_CATEGORY_CF || category == UTF8PROC_CATEGORY_ZL ||
         category == UTF8PROC_CATEGORY_ZP;
}

// `component` folded as `foldedPath` says, appended to `into`.
void appendFolded(std::string& into, std::string_view component) {
  // Pure ASCII needs only its capitals lowered, which spares the utf8proc call and its allocation.
  bool ascii = true;
  for (const char byte : component) ascii = ascii && static_cast<unsigned char>(byte) < 0x80;
  if (ascii) {
    for (const char byte : component) {
      into += byte >= 'A' && byte <= 'Z' ? static_cast<char>(byte - 'A' + 'a') : byte;
    }
    return;
  }
  utf8proc_uint8_t* folded = nullptr;
  // The length bounds the reading, since UTF8PROC_NULLTERM is not among the options. On success
  // utf8proc allocates `folded` with malloc, and it becomes ours to free.
  const utf8proc_ssize_t length =
      utf8proc_map(reinterpret_cast<const utf8proc_uint8_t*>(component.data()),
                   static_cast<utf8proc_ssize_t>(component.size()), &folded,
                   static_cast<utf8proc_option_t>(UTF8PROC_STABLE | UTF8PROC_COMPOSE |
                                                  UTF8PROC_CASEFOLD | UTF8PROC_IGNORE));
  // Not UTF-8 (or no memory for the folding): the bytes as they are.
  if (length < 0) {
    into += component;
    return;
  }
  // Owned before the append, so that the buffer is freed even if growing `into` throws.
  const std::unique_ptr<utf8proc_uint8_t, decltype(&std::free)> owned(folded, &std::free);
  into.append(reinterpret_cast<const char*>(folded), static_cast<std::size_t>(length));
}

}  // namespace

std::string joinedPath(const std::vector<std::string>& components, std::size_t count) {
  std::string path;
  for (std::size_t i = 0; i < count; ++i) {
    if (i != 0) path += '/';
    path += components[i];
  }
  return path;
}

// Folds one component at a time, so that ill-formed bytes in one leave the others folded. Slashes
// and empty components stay: "A//B" gives "a//b".
std::string foldedPath(std::string_view path) {
  std::string folded;
  folded.reserve(path.size());
  for (std::size_t at = 0;;) {
    const std::size_t slash = path.find('/', at);
    appendFolded(folded, path.substr(at, slash == std::string_view::npos ? slash : slash - at));
    if (slash == std::string_view::npos) return folded;
    folded += '/';
    at = slash + 1;
  }
}

std::string jsonString(std::string_view name, bool& exact) {
  exact = true;
  std::string text = "\"";
  for (std::size_t at = 0; at < name.size();) {
    const std::size_t length = utf8SequenceLength(name, at);
    // An ill-formed byte is replaced alone and the walk moves on by one, so a valid character
    // right after it is kept.
    if (length == 0) {
      text += "\xEF\xBF\xBD";  // U+FFFD
      exact = false;
      ++at;
      continue;
    }
    const auto byte = static_cast<unsigned char>(name[at]);
    if (byte == '"' || byte == '\\') {
      text += '\\';
      text += static_cast<char>(byte);
    } else if (byte < 0x20) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\u%04x", byte);
      text += escaped;
    } else {
      text.append(name.substr(at, length));
    }
    at += length;
  }
  return text + '"';
}

std::string hexBytes(std::string_view name) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(2 * name.size());
  for (const char byte : name) {
    hex += digits[static_cast<unsigned char>(byte) >> 4];
    hex += digits[static_cast<unsigned char>(byte) & 15];
  }
  return hex;
}

// Escapes what could act on a terminal and copies the rest. Since a backslash is itself doubled, a
// name holding the two characters \n shows as \\n, distinct from a real line feed, shown as \n.
std::string escapeName(std::string_view name) {
  std::string shown;
  shown.reserve(name.size());
  for (std::size_t at = 0; at < name.size();) {
    const auto byte = static_cast<unsigned char>(name[at]);
    if (byte == '\\') {
      shown += "\\\\";
      ++at;
    } else if (byte < 0x20 || byte == 0x7F) {
      if (const char letter = shortEscape(byte); letter != 0) {
        shown += '\\';
        shown += letter;
      } else {
        appendOctal(shown, byte);
      }
      ++at;
    } else if (byte < 0x80) {
      shown += static_cast<char>(byte);
      ++at;
    } else {
      const std::size_t length = utf8SequenceLength(name, at);
      // C1 controls (C2 80 to C2 9F) act on terminals as ESC sequences do.
      const bool control =
          length == 2 && byte == 0xC2 && static_cast<unsigned char>(name[at + 1]) < 0xA0;
      // A stray byte is escaped alone, and the next one is examined afresh. A C1 control is well
      // formed, so both its bytes are written: C2 9B becomes \302\233.
      if (length == 0 || control) {
        for (std::size_t i = 0; i < (length == 0 ? 1 : length); ++i) {
          appendOctal(shown, static_cast<unsigned char>(name[at + i]));
        }
        at += length == 0 ? 1 : length;
      } else if (utf8proc_int32_t point = 0; invisible(name.substr(at, length), point)) {
        char code[16];
        std::snprintf(code, sizeof code, "\\u{%04X}", static_cast<unsigned>(point));
        shown += code;
        at += length;
      } else {
        shown.append(name.substr(at, length));
        at += length;
      }
    }
  }
  return shown;
}

std::string quotedName(std::string_view name) { return quoted(escapeName(name)); }

// Checks stop at the first refusal, which may leave earlier components in the plan: "a/../b" is
// refused with "a" already there. Callers must therefore look at `refusal` before using
// `components`.
PathPlan planPath(std::string_view name) {
  PathPlan plan;
  // System calls take a path up to its first NUL, so such a name would create a different, shorter
  // path.
  if (name.find('\0') != std::string_view::npos) {
    plan.refusal = "it holds a NUL byte";
    return plan;
  }
  const std::size_t first = name.find_first_not_of('/');
  plan.strippedSlash = first != 0;
  // `first` is npos both for an empty name and for one made of slashes alone; either leaves `rest`
  // empty.
  std::string_view rest = first == std::string_view::npos ? std::string_view() : name.substr(first);
  if (rest.empty()) {
    plan.refusal = "it is empty once the leading `/' is removed";
    return plan;
  }
  // Takes one component per turn. "a//./b/" yields "a" and "b", the trailing slash adding nothing.
  while (!rest.empty()) {
    const std::size_t slash = rest.find('/');
    const std::string_view component = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    if (component.empty() || component == ".") continue;
    if (component == "..") {
      plan.refusal = "it has a `..' component";
      return plan;
    }
    // The limit counts bytes, not characters; a component of exactly NAME_MAX bytes passes.
    if (component.size() > NAME_MAX) {
      plan.refusal = "a component of it is longer than " + std::to_string(NAME_MAX) + " bytes";
      return plan;
    }
    plan.components.emplace_back(component);
  }
  // Reached by names such as "./.", which are not empty but lose every component above.
  if (plan.components.empty()) plan.refusal = "it names no file";
  return plan;
}

}  // namespace vek
