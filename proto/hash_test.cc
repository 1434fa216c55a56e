/*
 * Holds the SHA-256 code to the fixed digests in kVectors, which the one-shot function and the
 * incremental hasher must both reach. The remaining tests cover the recognition of hex ids and the
 * appending of hex digits. Later tests pick rows by index, so the empty input must stay at 0 and
 * "abc" at 1.
 */
#include "proto/hash.h"

#include <gtest/gtest.h>

#include <vector>

namespace korvane {
namespace {

struct Vector {
  std::string input;
  std::string hex;
};

// The published vectors and the lengths around the one-or-two final blocks
// boundary ("a" repeated), computed by an independent implementation.
const Vector kVectors[] = {
    {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
    {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
    {std::string(55, 'a'), "9f4390f8d30c2dd92ec9f095b65e2b9ae9b0a925a5258e241c9f1e910f734318"},
    {std::string(56, 'a'), "b35439a4ac6f0948b6d6f9e3c6af0f5f590ce20f1bde7090ef7970686ec6738a"},
    {std::string(63, 'a'), "7d3e74a05d7db15bce4ad9ec0658ea98e3f06eeecf16b4c6fff2da457ddc2f34"},
    {std::string(64, 'a'), "ffe054fe7ae0cb6dc65c3af9b61d5209f439851db43d0ba5997337df154668eb"},
    {std::string(65, 'a'), "635361c48bb9eab14198e76ea8ab7f1a41685d6ad62aa9146d301d4f17eb0ae0"},
    {std::string(1000, 'a'), "41edece42d63e8d9bf515a9ba6932e1c20cbc9f5a5d134645adb5db1b9737ea3"},
};

TEST(Sha256, OneShotMatchesVectors) {
  for (const auto& v : kVectors) EXPECT_EQ(sha256_hex(v.input), v.hex) << v.input.size();
}

// Every split point, and byte-by-byte feeding with empty updates between,
// must give the one-shot digest.
TEST(Sha256, PiecesMatchOneShot) {
  for (const auto& v : kVectors) {
    // Inputs up to 70 bytes are split at each position. The 1000-byte one moves in steps of 61,
    // giving 17 splits from 0 to 976.
    for (size_t split = 0; split <= v.input.size(); split += (v.input.size() > 70 ? 61 : 1)) {
      Sha256Hasher hasher;
      hasher.update(v.input.data(), split);
      hasher.update(v.input.data() + split, v.input.size() - split);
      EXPECT_EQ(hasher.finish_hex(), v.hex) << v.input.size() << " split " << split;
    }
    Sha256Hasher bytewise;
    for (const char c : v.input) {
      bytewise.update(&c, 1);
      // A null pointer is fine with size 0, because update returns before it reaches OpenSSL.
      bytewise.update(nullptr, 0);
    }
    EXPECT_EQ(bytewise.finish_hex(), v.hex);
  }
}

TEST(Sha256, HasherStartsOverAfterFinishAndMoves) {
  Sha256Hasher hasher;
  hasher.update("abc", 3);
  EXPECT_EQ(hasher.finish_hex(), kVectors[1].hex);
  // Nothing was fed since the last finish, so this is the digest of the empty input.
  EXPECT_EQ(hasher.finish_hex(), kVectors[0].hex);
  hasher.update("a", 1);
  // The move takes the "a" already fed along; the source is left without a context.
  Sha256Hasher moved = std::move(hasher);
  moved.update("bc", 2);
  EXPECT_EQ(moved.finish_hex(), kVectors[1].hex);
}

TEST(Sha256, RecognisesHexIds) {
  const std::string id = kVectors[1].hex;
  std::string upper = id;
  upper[0] = 'B';
  EXPECT_TRUE(is_sha256_hex(id));
  EXPECT_FALSE(is_sha256_hex(upper));
  EXPECT_FALSE(is_sha256_hex(id.substr(1)));
  EXPECT_FALSE(is_sha256_hex(id + "0"));
  // Still 64 characters long, so the character check has to refuse it, not the length check.
  EXPECT_FALSE(is_sha256_hex(id.substr(1) + "\n"));
  EXPECT_FALSE(is_sha256_hex(id + "\n"));
  EXPECT_FALSE(is_sha256_hex(std::string(63, 'a') + "g"));
  EXPECT_FALSE(is_sha256_hex(""));
}

TEST(Sha256, PushHexAppends) {
  std::string out = "x";
  const uint8_t bytes[] = {0x00, 0x0f, 0xa0, 0xff};
  push_hex(bytes, out);
  EXPECT_EQ(out, "x000fa0ff");
}

}  // namespace
}  // namespace korvane
