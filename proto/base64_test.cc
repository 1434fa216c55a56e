/*
 * Checks the base64url codec in both directions: known pairs, texts that must be refused, and
 * round trips over growing lengths. The refusals matter as much as the pairs, since a byte string
 * may have only one accepted text.
 */
#include "proto/base64.h"

#include <gtest/gtest.h>

namespace korvane {
namespace {

std::vector<uint8_t> bytes(std::string_view text) { return {text.begin(), text.end()}; }

TEST(Base64, EncodesUrlAlphabetWithoutPadding) {
  struct Case {
    std::vector<uint8_t> in;
    std::string out;
  };
  const Case cases[] = {
      {{}, ""},
      {bytes("f"), "Zg"},
      {bytes("fo"), "Zm8"},
      {bytes("foo"), "Zm9v"},
      {bytes("foob"), "Zm9vYg"},
      {{0xFB, 0xFF}, "-_8"},
      {{0xFB, 0xEF, 0xBE}, "----"},
      {{0xFF, 0xFF, 0xFF}, "____"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(base64_encode(c.in), c.out);
    EXPECT_EQ(base64_decode(c.out), c.in) << c.out;
  }
  // These follow ceil(4n/3): 32 bytes give 43 characters, 64 give 86 and 6 give 8.
  EXPECT_EQ(base64_encode(std::vector<uint8_t>(32, 7)).size(), 43u);
  EXPECT_EQ(base64_encode(std::vector<uint8_t>(64, 7)).size(), 86u);
  EXPECT_EQ(base64_encode(std::vector<uint8_t>(6, 7)).size(), 8u);
}

TEST(Base64, DecodingRefusesEveryOtherText) {
  // In "-_8" the last character is 60, binary 111100, whose two low bits are unused. "-_9" ends in
  // 61, binary 111101, and would give the same two bytes if those bits were ignored.
  const std::string_view refused[] = {
      "-_9",       // unused bits set
      "Zh",        // unused bits set (one byte)
      "-_8=",      // padding
      "Zg==",      // padding
      "+/8",       // standard alphabet
      "Zm9vY",     // length 1 modulo 4
      "Z",         // lone character
      "Zm9v\n",    // line break
      " Zm9v",     // white space
      "Zm 9v",
      "\xC3\xA9Zg",  // non-ASCII
      "\xDF\xDFZg",
      "Zg\xADZ",
      "Zm9v====",
  };
  for (const auto text : refused) EXPECT_EQ(base64_decode(text), std::nullopt) << text;
  // The explicit length keeps the NUL in the view; without it the literal would end at "Zm9v",
  // which is valid.
  EXPECT_EQ(base64_decode(std::string_view("Zm9v\0", 5)), std::nullopt);
  // Each byte outside the alphabet, in any position of a group.
  const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  for (int b = 0; b < 256; ++b) {
    const char c = static_cast<char>(b);
    if (alphabet.find(c) != std::string::npos) continue;
    for (size_t at = 0; at < 4; ++at) {
      // "AAAA" decodes by itself, so a refusal can only come from the byte put in.
      std::string text = "AAAA";
      text[at] = c;
      EXPECT_EQ(base64_decode(text), std::nullopt) << "byte " << b << " at " << at;
    }
  }
}

TEST(Base64, EveryByteRoundTrips) {
  std::vector<uint8_t> all;
  for (int i = 0; i < 256; ++i) all.push_back(static_cast<uint8_t>(i));
  // The lengths are 0, 37, 74 and so on up to 222. As 37 is 1 modulo 3, they run through the
  // remainders 0, 1 and 2, covering each shape of the last group.
  for (size_t n = 0; n <= all.size(); n += 37) {
    const std::vector<uint8_t> part(all.begin(), all.begin() + static_cast<long>(n));
    EXPECT_EQ(base64_decode(base64_encode(part)), part);
  }
}

}  // namespace
}  // namespace korvane
