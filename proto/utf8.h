// UTF-8 checks shared by the JSON codec, error texts and path handling.
// Pure functions; any thread.
#pragma once

#include <string>
#include <string_view>

namespace korvane {

// True when `text` is well-formed UTF-8 (no overlong forms, no surrogates,
// nothing above U+10FFFF).
bool is_valid_utf8(std::string_view text);

// `text` with every maximal ill-formed subsequence replaced by U+FFFD, the
// way lossy conversions of file names are shown to a person.
std::string to_utf8_lossy(std::string_view text);

// Appends the UTF-8 form of `code_point` (which must be a scalar value).
void append_utf8(std::string& out, char32_t code_point);

}  // namespace korvane
