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

// True for the characters with the Unicode White_Space property (U+0009 to
// U+000D, U+0020, U+0085, U+00A0, U+1680, U+2000 to U+200A, U+2028, U+2029,
// U+202F, U+205F, U+3000).
bool is_white_space(char32_t code_point);

// `text` without the Unicode white space at both ends. Bytes that are not
// well-formed UTF-8 are no white space and stay.
std::string_view trim_white_space(std::string_view text);

// Appends the UTF-8 form of `code_point` (which must be a scalar value).
void append_utf8(std::string& out, char32_t code_point);

}  // namespace korvane
