/*
 * Reduces typed codes to one canonical text in two stages: normalising drops separators and raises
 * the case, then parsing checks length, prefix and body in that order.
 */
#include "proto/codes.h"

#include <fmt/format.h>
#include <unicode/utf8.h>

#include <cstdint>

#include "proto/utf8.h"

namespace korvane {

std::string_view code_prefix(CodeKind kind) {
  switch (kind) {
    case CodeKind::Invite: return "KRV";
    case CodeKind::Link: return "LNK";
    case CodeKind::Recover: return "REC";
  }
  // Reached only by a value that is none of the enumerators.
  return "KRV";
}

std::string normalize_code_text(std::string_view text) {
  std::string out;
  const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
  const auto length = static_cast<int32_t>(text.size());
  int32_t i = 0;
  while (i < length) {
    const int32_t start = i;
    UChar32 c;
    // Moves i past one whole character, so start to i spans its bytes.
    U8_NEXT(bytes, i, length, c);
    // An ill-formed sequence (c < 0) is kept as its bytes: it is no white
    // space, and it makes the code invalid later.
    if (c == '-' || (c >= 0 && is_white_space(static_cast<char32_t>(c)))) continue;
    if (c >= 'a' && c <= 'z') {
      out += static_cast<char>(c - 'a' + 'A');
    } else {
      out.append(text.substr(static_cast<size_t>(start), static_cast<size_t>(i - start)));
    }
  }
  return out;
}

std::optional<Code> parse_code(std::string_view text) {
  static constexpr std::string_view kBodyAlphabet = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";
  const std::string normal = normalize_code_text(text);
  // Counts bytes: three for the prefix and eight for the body.
  if (normal.size() != 11) return std::nullopt;

  const std::string_view prefix = std::string_view(normal).substr(0, 3);
  std::optional<CodeKind> kind;
  for (const CodeKind k : {CodeKind::Invite, CodeKind::Link, CodeKind::Recover}) {
    // Compared before look-alikes are replaced, so "RE0" does not pass for "REC".
    if (prefix == code_prefix(k)) kind = k;
  }
  if (!kind) return std::nullopt;

  // A copy, so the replacements leave `normal`, which `prefix` points into, untouched.
  // "rec-o1il-2222" arrives here as "O1IL2222" and becomes "01112222".
  std::string body = normal.substr(3);
  for (char& c : body) {
    if (c == 'I' || c == 'L') c = '1';
    if (c == 'O') c = '0';
    // Non-ASCII bytes are never in the alphabet, so they refuse the code.
    if (kBodyAlphabet.find(c) == std::string_view::npos) return std::nullopt;
  }
  return Code{*kind, fmt::format("{}-{}-{}", prefix, body.substr(0, 4), body.substr(4))};
}

}  // namespace korvane
