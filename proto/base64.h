// Base64url without padding (RFC 4648 section 5): the text form of keys,
// signatures, the stored device key seed and the random part of temporary
// file names. Decoding is strict so that every byte string has exactly one
// accepted text. Pure functions; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace korvane {

// A-Z a-z 0-9 - _, no "=": n bytes give ceil(4n/3) characters.
std::string base64_encode(std::span<const uint8_t> bytes);
std::string base64_encode(std::string_view bytes);

// None for any character outside the url alphabet ("=", "+", "/", white
// space included), a length of 1 modulo 4, or non-zero unused bits in the
// last character. The empty text gives no bytes.
std::optional<std::vector<uint8_t>> base64_decode(std::string_view text);

}  // namespace korvane
