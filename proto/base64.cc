#include "proto/base64.h"

#include <sodium.h>

namespace korvane {

// libsodium's codec is constant-time (the seed passes through it) and its
// decoder refuses non-zero unused bits. Its character test assumes ASCII
// input, though: some bytes from 0x80 up read as alphabet letters. So the
// alphabet is checked here first.

namespace {

bool in_url_alphabet(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_';
}

}  // namespace

std::string base64_encode(std::span<const uint8_t> bytes) {
  constexpr int variant = sodium_base64_VARIANT_URLSAFE_NO_PADDING;
  std::string out(sodium_base64_ENCODED_LEN(bytes.size(), variant), '\0');
  sodium_bin2base64(out.data(), out.size(), bytes.data(), bytes.size(), variant);
  out.resize(out.size() - 1);  // the encoder writes a terminating NUL
  return out;
}

std::string base64_encode(std::string_view bytes) {
  return base64_encode(std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
}

std::optional<std::vector<uint8_t>> base64_decode(std::string_view text) {
  if (text.size() % 4 == 1) return std::nullopt;
  for (const char c : text) {
    if (!in_url_alphabet(c)) return std::nullopt;
  }
  std::vector<uint8_t> out(text.size() / 4 * 3 + 2);
  size_t length = 0;
  // No end pointer: the decoder then fails unless it consumed every character.
  if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &length,
                        nullptr, sodium_base64_VARIANT_URLSAFE_NO_PADDING) != 0) {
    return std::nullopt;
  }
  out.resize(length);
  return out;
}

}  // namespace korvane
