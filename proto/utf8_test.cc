#include "proto/utf8.h"

#include <gtest/gtest.h>

namespace korvane {
namespace {

TEST(TrimWhiteSpace, StripsUnicodeSpaceAtBothEndsOnly) {
  struct Case {
    std::string_view in, out;
  };
  const Case cases[] = {
      {"", ""},
      {" \t\r\n", ""},
      {"  a b  ", "a b"},
      {"\xC2\xA0x\xE3\x80\x80", "x"},            // U+00A0, U+3000
      {"\xE2\x80\xA8x\xC2\x85\x0B", "x"},        // U+2028, U+0085, vertical tab
      {"\xE2\x80\x8Bx", "\xE2\x80\x8Bx"},        // U+200B is no white space
      {" \xFF \xFF ", "\xFF \xFF"},              // bad bytes stay
      {"\xC2 x", "\xC2 x"},                      // a cut-off sequence stays
      {"x \xA0", "x \xA0"},                      // a lone continuation byte stays
  };
  for (const auto& c : cases) EXPECT_EQ(trim_white_space(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace korvane
