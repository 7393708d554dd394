// Telling well-formed UTF-8 apart from other bytes, for text that is shown or
// compared as characters while it stays bytes everywhere else.
#pragma once

#include <cstddef>
#include <string_view>

namespace vek {

// The byte length of the well-formed UTF-8 sequence that begins at `at` in
// `text`, or 0 when the bytes there are not one (overlong forms, surrogates
// and values past U+10FFFF included).
std::size_t utf8SequenceLength(std::string_view text, std::size_t at);

}  // namespace vek
