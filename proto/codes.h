// Invite, link and recovery codes as people type them: a three-letter
// prefix telling the kind and eight Crockford base32 characters, shown as
// PPP-XXXX-XXXX. Typed text is accepted loosely (any letter case, dashes and
// white space anywhere, I/L/O for 1/1/0 in the body) and reduced to one
// canonical text. Pure functions; any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace korvane {

enum class CodeKind { Invite, Link, Recover };

// "KRV", "LNK", "REC".
std::string_view code_prefix(CodeKind kind);

struct Code {
  CodeKind kind;
  // Canonical: "{prefix}-{4 body characters}-{4 body characters}".
  std::string text;

  bool operator==(const Code&) const = default;
};

// The text without "-" and Unicode white space, a-z turned into A-Z; every
// other character kept as it is, in order.
std::string normalize_code_text(std::string_view text);

// The code the text names, or none.
std::optional<Code> parse_code(std::string_view text);

}  // namespace korvane
