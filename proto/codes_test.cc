#include "proto/codes.h"

#include <gtest/gtest.h>

namespace korvane {
namespace {

TEST(Codes, ParsesLooselyTypedCodes) {
  struct Case {
    std::string_view typed;
    CodeKind kind;
    std::string_view text;
  };
  const Case cases[] = {
      {"lnk abcd efgh", CodeKind::Link, "LNK-ABCD-EFGH"},
      {"rec-o1il-2222", CodeKind::Recover, "REC-0111-2222"},
      {"KRV-0123-4567", CodeKind::Invite, "KRV-0123-4567"},
      {"krv01234567", CodeKind::Invite, "KRV-0123-4567"},
      {"  K-R-V-89AB-CDEF\r\n", CodeKind::Invite, "KRV-89AB-CDEF"},
      {"LNK\xC2\xA0" "ABCD\xE3\x80\x80" "EFGH", CodeKind::Link, "LNK-ABCD-EFGH"},  // U+00A0, U+3000
      {"LNK\tABCD\xE2\x80\xAF" "EFGH\xC2\x85", CodeKind::Link, "LNK-ABCD-EFGH"},  // U+202F, U+0085
      {"rec zzzz yyyy", CodeKind::Recover, "REC-ZZZZ-YYYY"},
  };
  for (const auto& c : cases) {
    const auto code = parse_code(c.typed);
    ASSERT_TRUE(code) << c.typed;
    EXPECT_EQ(code->kind, c.kind) << c.typed;
    EXPECT_EQ(code->text, c.text) << c.typed;
  }
}

TEST(Codes, RefusesEverythingElse) {
  const std::string_view refused[] = {
      "",
      "LNK-ABCU-EFGH",      // U is not in the alphabet
      "RE0-1234-5678",      // no look-alikes in the prefix
      "ABC-1234-5678",      // unknown prefix
      "LNK-ABCD-EFG",       // 10 characters
      "LNK-ABCD-EFGHJ",     // 12 characters
      "LNK-ABCD-EFG\xC3\xA9",  // accented letter in the body
      "LNK-ABCD-EF\xC3\xA9",   // 11 bytes with a non-ASCII character
      "LNK_ABCD_EFGH",      // underscores are not dropped
      "LNK-ABCD-EFG!",
      "LNK-ABCD-EFG\xFF",   // not UTF-8
      "lnk\xE2\x80\x8B" "abcdefgh",  // U+200B is not white space
      std::string_view("LNK-ABCD-EFG\0", 13),
      "\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF",
  };
  for (const auto text : refused) EXPECT_EQ(parse_code(text), std::nullopt) << text;
}

TEST(Codes, NormalisingKeepsOtherCharacters) {
  EXPECT_EQ(normalize_code_text("a-b c\td\xC3\xA9\xC3\xA0_\xC2\xA0z"), "ABCD\xC3\xA9\xC3\xA0_Z");
  EXPECT_EQ(normalize_code_text("\xCE\xB1\xFF-"), "\xCE\xB1\xFF");  // Greek keeps its case
  EXPECT_EQ(code_prefix(CodeKind::Invite), "KRV");
  EXPECT_EQ(code_prefix(CodeKind::Link), "LNK");
  EXPECT_EQ(code_prefix(CodeKind::Recover), "REC");
}

}  // namespace
}  // namespace korvane
