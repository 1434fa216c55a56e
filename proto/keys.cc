/*
 * Makes Ed25519 device keys, signs with them and checks signatures, taking and giving keys and
 * signatures as base64 text. Signing runs from sign through proof_message to sign_message;
 * checking runs from verify_manifest through verify_signature to parse_public_key, and the first
 * step that refuses settles the answer for that key. Bad input is answered with false or nullopt,
 * while a failing library call ends the process. No key or message is kept between calls, only the
 * result of starting libsodium.
 */
#include "proto/keys.h"

#include <fmt/format.h>
#include <openssl/bn.h>
#include <sodium.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "proto/base64.h"
#include "proto/random.h"

namespace korvane {
namespace {

// Ends the process so that no caller goes on with a half-made key or signature. Only library
// failures may lead here, not bad input.
[[noreturn]] void crypto_failed(const char* what) {
  std::fprintf(stderr, "%s failed\n", what);
  std::abort();
}

// Picks libsodium's fastest code paths for this CPU; safe to call often.
void ensure_sodium() {
  // The static is initialised once even when threads arrive together. sodium_init gives 1 when it
  // has run before, which counts as ready; only a negative result is a failure.
  static const bool ready = sodium_init() >= 0;
  if (!ready) crypto_failed("libsodium initialisation");
}

struct BnFree {
  void operator()(BIGNUM* n) const { BN_free(n); }
};
struct BnCtxFree {
  void operator()(BN_CTX* c) const { BN_CTX_free(c); }
};
using Bn = std::unique_ptr<BIGNUM, BnFree>;

Bn bn_from_dec(const char* text) {
  // Null makes BN_dec2bn allocate the number, which the returned Bn then owns. Its result is the
  // count of digits read, so 0 means failure.
  BIGNUM* n = nullptr;
  if (BN_dec2bn(&n, text) == 0) crypto_failed("big number setup");
  return Bn(n);
}

// RFC 8032 section 5.1.3 point decoding, as far as telling whether the
// bytes name a point: libsodium has no public call that decodes without
// also demanding the prime-order subgroup, which is a stricter question
// than a key's validity.
bool decodes_to_point(const PublicKey& bytes) {
  // p = 2^255 - 19, d = -121665/121666 mod p.
  static const char* kP =
      "57896044618658097711785492504343953926634992332820282019728792003956564819949";
  static const char* kD =
      "37095705934669439343138083508754565189542113879843219016388785533085940283555";
  const Bn p = bn_from_dec(kP);
  const Bn d = bn_from_dec(kD);
  const std::unique_ptr<BN_CTX, BnCtxFree> ctx(BN_CTX_new());
  if (!ctx) crypto_failed("big number setup");

  // The encoding is y in little-endian order with the parity of x in the top bit. The bit must go
  // before the conversion, else it would add 2^255 to y.
  std::array<uint8_t, 32> y_bytes = bytes;
  const bool x_odd = (y_bytes[31] & 0x80) != 0;
  y_bytes[31] &= 0x7F;
  const Bn y(BN_lebin2bn(y_bytes.data(), static_cast<int>(y_bytes.size()), nullptr));
  if (!y) crypto_failed("big number setup");
  // Without this check y = p would act as 0 in the modular steps below, giving one point two
  // accepted encodings.
  if (BN_cmp(y.get(), p.get()) >= 0) return false;  // not the canonical form

  const Bn yy(BN_new()), u(BN_new()), v(BN_new()), x2(BN_new()), e(BN_new()), t(BN_new());
  if (!yy || !u || !v || !x2 || !e || !t) crypto_failed("big number setup");
  // x^2 = (y^2 - 1) / (d y^2 + 1); the denominator is never zero.
  bool ok = BN_mod_sqr(yy.get(), y.get(), p.get(), ctx.get()) &&
            BN_mod_sub(u.get(), yy.get(), BN_value_one(), p.get(), ctx.get()) &&
            BN_mod_mul(v.get(), d.get(), yy.get(), p.get(), ctx.get()) &&
            BN_mod_add(v.get(), v.get(), BN_value_one(), p.get(), ctx.get()) &&
            BN_mod_inverse(t.get(), v.get(), p.get(), ctx.get()) != nullptr &&
            BN_mod_mul(x2.get(), u.get(), t.get(), p.get(), ctx.get());
  // The inverse exists for every y, so a failure here is the library's and says nothing about the
  // key.
  if (!ok) crypto_failed("point decoding");
  // y = 1 gives u = 0 and ends here. For any other square the roots x and p - x differ in parity,
  // so either sign bit has its root and x_odd needs no further check.
  if (BN_is_zero(x2.get())) return !x_odd;  // x = 0 has no negative form
  // Euler's criterion: x^2 has a square root exactly when x2^((p-1)/2) = 1.
  ok = BN_sub(e.get(), p.get(), BN_value_one()) && BN_rshift1(e.get(), e.get()) &&
       BN_mod_exp(t.get(), x2.get(), e.get(), p.get(), ctx.get());
  if (!ok) crypto_failed("point decoding");
  // A value without a root gives p - 1 here instead of 1.
  return BN_is_one(t.get());
}

}  // namespace

std::string_view purpose_word(SigningPurpose purpose) {
  switch (purpose) {
    case SigningPurpose::Register: return "register";
    case SigningPurpose::Link: return "link";
    case SigningPurpose::Recover: return "recover";
    case SigningPurpose::Login: return "login";
  }
  // Reached only by a value that is none of the four enumerators. With no default in the switch,
  // compilers can warn when a new one lacks a case.
  return "login";
}

// No purpose word holds a slash, so the word ends at the next slash even when the payload has its
// own: Login with "a/b" gives "korvane/v1/login/a/b". No word is "manifest" either, which keeps
// device proofs apart from manifest signatures.
std::string proof_message(SigningPurpose purpose, std::string_view payload) {
  return fmt::format("korvane/v1/{}/{}", purpose_word(purpose), payload);
}

DeviceKey DeviceKey::generate() {
  Seed seed;
  random_bytes(seed);
  DeviceKey key = from_seed(seed);
  // A plain memset of an array about to die may be optimised away; sodium_memzero is not.
  sodium_memzero(seed.data(), seed.size());
  return key;
}

DeviceKey DeviceKey::from_seed(std::span<const uint8_t, 32> seed) {
  ensure_sodium();
  DeviceKey key;
  PublicKey public_key;
  // Fills both halves of secret_, which seed() and public_key() rely on. The call demands a
  // separate public key output too, which is dropped.
  if (crypto_sign_seed_keypair(public_key.data(), key.secret_.data(), seed.data()) != 0) {
    crypto_failed("Ed25519 key generation");
  }
  return key;
}

// Each copy holds the secret itself and wipes it on its own. As no move is declared, moving a key
// also copies it.
DeviceKey::DeviceKey(const DeviceKey& other) : secret_(other.secret_) {}

DeviceKey& DeviceKey::operator=(const DeviceKey& other) {
  secret_ = other.secret_;
  return *this;
}

DeviceKey::~DeviceKey() { sodium_memzero(secret_.data(), secret_.size()); }

// A view into this object, not a copy: it must not outlive the key, and assigning to the key
// changes what it shows.
std::span<const uint8_t, 32> DeviceKey::seed() const {
  return std::span<const uint8_t, 32>(secret_.data(), 32);
}

std::span<const uint8_t, 32> DeviceKey::public_key() const {
  return std::span<const uint8_t, 32>(secret_.data() + 32, 32);
}

std::string DeviceKey::public_key_text() const { return base64_encode(public_key()); }

std::string DeviceKey::sign_message(std::string_view message) const {
  ensure_sodium();
  // The length output is passed as null because the size is fixed: 64 bytes.
  std::array<uint8_t, crypto_sign_BYTES> signature;
  if (crypto_sign_detached(signature.data(), nullptr, reinterpret_cast<const uint8_t*>(message.data()),
                           message.size(), secret_.data()) != 0) {
    crypto_failed("Ed25519 signing");
  }
  return base64_encode(signature);
}

std::string DeviceKey::sign(SigningPurpose purpose, std::string_view payload) const {
  return sign_message(proof_message(purpose, payload));
}

bool DeviceKey::operator==(const DeviceKey& other) const {
  // Takes the same time wherever the first difference lies, so timing does not show how much of a
  // secret matched.
  return sodium_memcmp(secret_.data(), other.secret_.data(), secret_.size()) == 0;
}

std::optional<PublicKey> parse_public_key(std::string_view text) {
  const auto bytes = base64_decode(text);
  // The size must be checked before the copy, which writes as many bytes as were decoded into a
  // 32-byte array.
  if (!bytes || bytes->size() != 32) return std::nullopt;
  PublicKey key;
  std::copy(bytes->begin(), bytes->end(), key.begin());
  if (!decodes_to_point(key)) return std::nullopt;
  return key;
}

bool verify_signature(std::string_view public_key_text, std::string_view message,
                      std::string_view signature_text) {
  const auto key = parse_public_key(public_key_text);
  if (!key) return false;
  const auto signature = base64_decode(signature_text);
  // The verifying call takes no signature length and reads 64 bytes, so a shorter one must not
  // reach it.
  if (!signature || signature->size() != crypto_sign_BYTES) return false;
  ensure_sodium();
  // Keys of small order pass parse_public_key, since they are points, and are refused only here.
  return crypto_sign_verify_detached(signature->data(), reinterpret_cast<const uint8_t*>(message.data()),
                                     message.size(), key->data()) == 0;
}

bool verify_manifest(std::span<const std::string> trusted_keys, std::string_view manifest,
                     std::string_view signature_text) {
  std::string message;
  message.reserve(kManifestSignaturePrefix.size() + manifest.size());
  message.append(kManifestSignaturePrefix).append(manifest);
  return std::any_of(trusted_keys.begin(), trusted_keys.end(), [&](const std::string& key) {
    return verify_signature(key, message, signature_text);
  });
}

}  // namespace korvane
