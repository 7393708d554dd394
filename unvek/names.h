// Entry names as a reader meets them: shown so that no byte can steer a
// terminal, and turned into a path below the extraction directory or refused.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace vek {

// `name` with every byte that could steer a terminal or hide another written
// as a C escape: backslash as "\\", BEL BS TAB LF VT FF CR as "\a" "\b" "\t"
// "\n" "\v" "\f" "\r", any other control byte (below 0x20, DEL, and the two
// bytes of each C1 control U+0080 to U+009F) and every byte that is not part
// of well-formed UTF-8 as "\ooo", three octal digits. Everything else,
// well-formed UTF-8 and the space included, stays as it is.
std::string escapeName(std::string_view name);

// `name` as messages show it, escaped and then quoted as every name is
// (`quoted`): "`{escaped}'".
std::string quotedName(std::string_view name);

// `path` as a file system that ignores case and Unicode normalisation
// compares it: each component that is well-formed UTF-8 case-folded, in
// composed form and without default-ignorable characters; any other
// component as it is. Two paths that some file system takes for one give
// the same folded path (and some that none does, which costs only order).
std::string foldedPath(std::string_view path);

// `name` as a JSON string, quotes included: well-formed UTF-8 as it is
// (`"` and `\\` escaped, control characters as \u00XX), every byte that is
// not part of well-formed UTF-8 as U+FFFD; `exact` tells whether that kept
// every byte.
std::string jsonString(std::string_view name, bool& exact);

// The bytes of `name` in lowercase hexadecimal, two digits a byte.
std::string hexBytes(std::string_view name);

// The first `count` of `components` joined by "/": the path they make.
std::string joinedPath(const std::vector<std::string>& components, std::size_t count);

// Where an entry goes below the extraction directory.
struct PathPlan {
  // The components to create, in order; the last one is the file. Empty
  // components and "." are dropped.
  std::vector<std::string> components;
  // Whether one or more leading "/" were removed.
  bool strippedSlash = false;
  // Why the name cannot be extracted; empty when it can.
  std::string refusal;
};

// Plans the path for `name`: leading "/" removed; refused when it holds a NUL
// byte or a ".." component, is empty or names no file once stripped, or has a
// component longer than the system's longest file name.
PathPlan planPath(std::string_view name);

}  // namespace vek
