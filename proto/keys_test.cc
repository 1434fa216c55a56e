/*
 * Checks keys and signatures against published vectors, then against altered, forged and malformed
 * input. Binary values are built from hex or byte arrays and turned into text with base64_encode,
 * because the functions under test take text. Several tests first assert that the sound value is
 * accepted, or that a forged key still parses, so that the later refusal has the intended cause.
 * No test changes shared state, so they can run in any order.
 */
#include "proto/keys.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <vector>

#include "proto/base64.h"

namespace korvane {
namespace {

std::vector<uint8_t> from_hex(std::string_view hex) {
  std::vector<uint8_t> out(hex.size() / 2);
  // The first vector's message is empty and needs no decoding.
  if (out.empty()) return out;
  size_t length = 0;
  sodium_hex2bin(out.data(), out.size(), hex.data(), hex.size(), nullptr, &length, nullptr);
  // Keeps just the bytes reported as decoded: "af82" gives a vector of two bytes, af and 82.
  out.resize(length);
  return out;
}

// Messages are passed as text but hold raw bytes, which need not be valid UTF-8.
std::string text_of(const std::vector<uint8_t>& bytes) { return {bytes.begin(), bytes.end()}; }

// The hex must give at least 32 bytes, since the span's length is fixed and from_seed would
// otherwise read past the vector. The key keeps its own copy of the seed, so the vector may go
// when this returns.
DeviceKey key_from_hex(std::string_view seed_hex) {
  const auto seed = from_hex(seed_hex);
  return DeviceKey::from_seed(std::span<const uint8_t, 32>(seed.data(), 32));
}

// All four fields are hex, the message included. They are views of string literals, which live as
// long as the program.
struct Rfc8032Vector {
  std::string_view seed, public_key, message, signature;
};

// RFC 8032 section 7.1, tests 1 to 3 and SHA(abc).
const Rfc8032Vector kVectors[] = {
    {"9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
     "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
     "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e06522490155"
     "5fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b"},
    {"4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
     "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
     "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da"
     "085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aeeb00d291612bb0c00"},
    {"c5aa8df43f9f837bedb7442f31dcb7b166d38535076f094b85ce3a2e0b4458f7",
     "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
     "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac"
     "18ff9b538d16f290ae67f760984dc6594a7c15e9716ed28dc027beceea1ec40a"},
    {"833fe62409237b9d62ec77587520911e9a759cec1d19755b7da901b96dca3d42",
     "ec172b93ad5e563bf4932c70e1245034c35467ef2efd4d64ebf819683467e2bf",
     "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a"
     "2192992a274fc1a836ba3c23a3feebbd454d4423643ce80e2a9ac94fa54ca49f",
     "dc2a4459e7369633a52b1bf277839a00201009a3efbf3ecb69bea2186c26b589"
     "09351fc9ac90b3ecfdfbc7c66431e0303dca179c138ac17ad9bef1177331a704"},
};

TEST(DeviceKey, MeetsRfc8032Vectors) {
  for (const auto& v : kVectors) {
    const DeviceKey key = key_from_hex(v.seed);
    EXPECT_EQ(key.public_key_text(), base64_encode(from_hex(v.public_key)));
    const std::string message = text_of(from_hex(v.message));
    const std::string signature = base64_encode(from_hex(v.signature));
    // Ed25519 signing draws no random numbers, so the signature can be compared whole and not
    // merely verified.
    EXPECT_EQ(key.sign_message(message), signature);
    EXPECT_TRUE(verify_signature(key.public_key_text(), message, signature));
    // A single added byte must be enough for refusal, also for the empty message, where "x" is
    // then the whole text.
    EXPECT_FALSE(verify_signature(key.public_key_text(), message + "x", signature));
  }
  // The checks above pass both sides through base64_encode and would miss a change in its
  // alphabet. This literal pins it: it has an underscore where standard base64 has a slash, and no
  // padding.
  EXPECT_EQ(key_from_hex(kVectors[0].seed).public_key_text(), "11qYAYKxCrfVS_7TyWQHOg7hcvPapiMlrwIaaPcHURo");
}

TEST(DeviceKey, SeedRoundTripsAndGeneratedKeysDiffer) {
  const DeviceKey a = DeviceKey::generate();
  const DeviceKey b = DeviceKey::generate();
  // Two random 32-byte seeds being equal is too unlikely to matter.
  EXPECT_FALSE(a == b);
  const DeviceKey again = DeviceKey::from_seed(a.seed());
  EXPECT_TRUE(again == a);
  EXPECT_EQ(again.public_key_text(), a.public_key_text());
  // Starts as the other key, so the check below fails if assignment leaves the old secret in
  // place.
  DeviceKey copy = b;
  copy = a;
  EXPECT_EQ(copy.public_key_text(), a.public_key_text());
}

TEST(DeviceKey, ProofsAreDeterministicAndBoundToTheirPurpose) {
  const DeviceKey key = DeviceKey::generate();
  const std::string proof = key.sign(SigningPurpose::Login, "n0nce");
  // At six bits a character, 256 bits need 43 characters and the 512 bits of a signature need 86.
  EXPECT_EQ(key.public_key_text().size(), 43u);
  EXPECT_EQ(proof.size(), 86u);
  EXPECT_EQ(proof.find('='), std::string::npos);
  EXPECT_EQ(key.sign(SigningPurpose::Login, "n0nce"), proof);
  EXPECT_EQ(proof_message(SigningPurpose::Login, "n0nce"), "korvane/v1/login/n0nce");
  // The outer spaces and the slash show that the payload is neither trimmed nor escaped.
  EXPECT_EQ(proof_message(SigningPurpose::Recover, " a/b "), "korvane/v1/recover/ a/b ");
  // The text is written out rather than built with proof_message, so a change of format cannot
  // pass by altering both sides alike.
  EXPECT_TRUE(verify_signature(key.public_key_text(), "korvane/v1/login/n0nce", proof));
  EXPECT_FALSE(verify_signature(key.public_key_text(), proof_message(SigningPurpose::Register, "n0nce"), proof));
  const SigningPurpose all[] = {SigningPurpose::Register, SigningPurpose::Link, SigningPurpose::Recover,
                                SigningPurpose::Login};
  const std::string_view words[] = {"register", "link", "recover", "login"};
  for (size_t i = 0; i < 4; ++i) EXPECT_EQ(purpose_word(all[i]), words[i]);
}

// L = 2^252 + 27742317777372353535851937790883648493, little-endian.
const uint8_t kGroupOrder[32] = {0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7,
                                 0xa2, 0xde, 0xf9, 0xde, 0x14, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                                 0, 0, 0, 0x10};

// L is the order of the base point, so S and S + L give the same multiple of it. The equation
// alone cannot tell them apart; the range check on S must refuse the second.
TEST(VerifySignature, RefusesMalleatedS) {
  const DeviceKey key = key_from_hex(kVectors[1].seed);
  auto signature = *base64_decode(key.sign_message("m"));
  unsigned carry = 0;
  // Adds L to S, the last 32 bytes of the signature, byte by byte from the lowest. A sum of 0x1ec,
  // for example, stores 0xec and carries 1.
  for (size_t i = 0; i < 32; ++i) {
    const unsigned sum = signature[32 + i] + kGroupOrder[i] + carry;
    signature[32 + i] = static_cast<uint8_t>(sum);
    carry = sum >> 8;
  }
  // S is below L, so S + L is below 2^254 and fits in 32 bytes. A carry left over would mean that
  // some other number was being tested.
  ASSERT_EQ(carry, 0u);
  EXPECT_FALSE(verify_signature(key.public_key_text(), "m", base64_encode(signature)));
}

// With the neutral point as key, [S]B - [k]A = [S]B for every message, so a
// lax verifier accepts R = [S]B as a signature of anything.
TEST(VerifySignature, RefusesSmallOrderKeys) {
  std::array<uint8_t, 32> identity{};
  // y = 1 with the sign bit clear is the point with x = 0.
  identity[0] = 1;
  std::array<uint8_t, 32> scalar{};
  // Far below L, so the range check on S cannot be what refuses the signature.
  scalar[0] = 42;
  std::array<uint8_t, 64> forged{};
  // Clamping would change the scalar, and R would no longer match the S stored after it.
  ASSERT_EQ(crypto_scalarmult_ed25519_base_noclamp(forged.data(), scalar.data()), 0);
  std::copy(scalar.begin(), scalar.end(), forged.begin() + 32);
  ASSERT_TRUE(parse_public_key(base64_encode(identity)));  // a point, but of order 1
  EXPECT_FALSE(verify_signature(base64_encode(identity), "anything", base64_encode(forged)));
}

TEST(VerifySignature, GarbageNeverVerifies) {
  const DeviceKey key = DeviceKey::generate();
  const std::string good_key = key.public_key_text();
  const std::string good_sig = key.sign_message("m");
  // Shows that key, message and signature agree, so each refusal below comes from the one part
  // that was replaced.
  ASSERT_TRUE(verify_signature(good_key, "m", good_sig));

  std::array<uint8_t, 32> not_a_point{};
  not_a_point[0] = 2;  // y = 2 has no x on the curve
  std::array<uint8_t, 32> negative_zero{};
  negative_zero[0] = 1;
  negative_zero[31] = 0x80;  // x = 0 with the sign bit set
  // The bytes of p, lowest first: ed, thirty times ff, then 7f. Reduced, this would be y = 0,
  // which is on the curve, so only the demand for y below p refuses it.
  std::array<uint8_t, 32> unreduced;
  unreduced.fill(0xFF);
  unreduced[0] = 0xED;
  unreduced[31] = 0x7F;  // y = p
  // The first five are wrong as text or in length: one character more makes 44, or 33 bytes, and
  // one fewer leaves room for only 31. The next three are 32 bytes that name no point, and the
  // last has the right length in the wrong alphabet.
  const std::string bad_keys[] = {
      "", "x", good_key + "A", good_key.substr(1), good_key + "=", base64_encode(not_a_point),
      base64_encode(negative_zero), base64_encode(unreduced), std::string(43, '+'),
  };
  for (const auto& bad : bad_keys) {
    EXPECT_EQ(parse_public_key(bad), std::nullopt) << bad;
    EXPECT_FALSE(verify_signature(bad, "m", good_sig)) << bad;
  }
  std::string other_alphabet = good_sig;
  // Standard base64 has '+' where base64url has '-', so the length stays right and only the
  // alphabet is wrong.
  other_alphabet[5] = '+';
  // 85 characters is a length no whole number of bytes encodes to, and 87 would be 65 bytes. The
  // 64 zero bytes pass the size check and are left for the verification itself to refuse.
  const std::string bad_signatures[] = {
      "", good_sig + "=", good_sig + "A", good_sig.substr(0, 85), other_alphabet,
      base64_encode(std::vector<uint8_t>(64, 0)), base64_encode(std::vector<uint8_t>(65, 0)),
  };
  for (const auto& bad : bad_signatures) EXPECT_FALSE(verify_signature(good_key, "m", bad)) << bad;
}

// A new fixture, and so a new publisher key, is made for each test. Members are initialised in the
// order declared, so signature_ must stay below the key and the manifest it is made from.
class VerifyManifest : public ::testing::Test {
 protected:
  const DeviceKey publisher_ = DeviceKey::generate();
  const std::string manifest_ = R"({"format":1,"game":"g"})";
  const std::string signature_ =
      publisher_.sign_message(std::string(kManifestSignaturePrefix) + manifest_);
};

TEST_F(VerifyManifest, TriesEachKeyInOrder) {
  const std::string stranger = DeviceKey::generate().public_key_text();
  // The right key comes last, after two that do not parse and one that parses but did not sign, so
  // success shows that none of these failures ends the search.
  const std::vector<std::string> keys = {"not a key", "", stranger, publisher_.public_key_text()};
  EXPECT_TRUE(verify_manifest(keys, manifest_, signature_));
  EXPECT_FALSE(verify_manifest(std::vector<std::string>{}, manifest_, signature_));
  EXPECT_FALSE(verify_manifest(std::vector<std::string>{"not a key", stranger}, manifest_, signature_));
}

TEST_F(VerifyManifest, ChecksTheExactBytes) {
  const std::vector<std::string> keys = {publisher_.public_key_text()};
  std::string changed = manifest_;
  // Index 2 is the f of "format", after the brace and the quote.
  changed[2] = 'F';
  // The respaced text is the same JSON, yet it must be refused: the signature covers bytes, not
  // meaning.
  const std::string refused[] = {manifest_ + "\n", manifest_ + " ", changed,
                                 R"({"format": 1, "game": "g"})", manifest_.substr(1)};
  for (const auto& text : refused) EXPECT_FALSE(verify_manifest(keys, text, signature_)) << text;
  // Signed without the prefix is not a manifest signature.
  EXPECT_FALSE(verify_manifest(keys, manifest_, publisher_.sign_message(manifest_)));
}

}  // namespace
}  // namespace korvane
