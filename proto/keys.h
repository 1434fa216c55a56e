// Device keys, signed device proofs and the signature checks of build
// manifests (Ed25519, RFC 8032, through libsodium, whose verification is the
// strict one: S must be below the group order, neither R nor the public key
// may be of small order, and no cofactor multiplication is done).
//
// A DeviceKey is a plain value: it holds the 32-byte seed, the only secret,
// and wipes it when destroyed; signing does not change it, so one key can be
// used from any thread. Callers sharing a key that may be replaced keep it
// under their own lock. The checks are pure functions; any thread.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace korvane {

// What a device proof is for; its word is part of the signed text.
enum class SigningPurpose { Register, Link, Recover, Login };

// "register", "link", "recover", "login".
std::string_view purpose_word(SigningPurpose purpose);

// The text a device proof signs: "korvane/v1/{purpose word}/{payload}", the
// payload exactly as given.
std::string proof_message(SigningPurpose purpose, std::string_view payload);

// The prefix of the signed manifest message, followed by the manifest's
// bytes exactly as delivered.
inline constexpr std::string_view kManifestSignaturePrefix = "korvane/v1/manifest/";

using PublicKey = std::array<uint8_t, 32>;
using Seed = std::array<uint8_t, 32>;

class DeviceKey {
 public:
  // A new key from 32 bytes of the operating system's random source.
  static DeviceKey generate();
  // The same seed always gives the same key.
  static DeviceKey from_seed(std::span<const uint8_t, 32> seed);

  DeviceKey(const DeviceKey& other);
  DeviceKey& operator=(const DeviceKey& other);
  ~DeviceKey();

  // The secret, for the key file only.
  std::span<const uint8_t, 32> seed() const;
  std::span<const uint8_t, 32> public_key() const;
  // base64url of the public key: 43 characters.
  std::string public_key_text() const;

  // The device proof for `purpose` over `payload`, base64url, 86
  // characters. Deterministic: same key and text, same proof.
  std::string sign(SigningPurpose purpose, std::string_view payload) const;
  // A pure Ed25519 signature over `message`, base64url (publishing tools
  // sign manifests with it).
  std::string sign_message(std::string_view message) const;

  bool operator==(const DeviceKey& other) const;

 private:
  DeviceKey() = default;
  // libsodium's secret key form: the seed, then the public key.
  std::array<uint8_t, 64> secret_{};
};

// The key's bytes when `text` is base64url of exactly 32 bytes that encode a
// point of the curve (a y below 2^255 - 19 whose x exists); else none.
std::optional<PublicKey> parse_public_key(std::string_view text);

// True only when the key text parses, the signature text is base64url of
// exactly 64 bytes and strict verification over `message` succeeds.
bool verify_signature(std::string_view public_key_text, std::string_view message,
                      std::string_view signature_text);

// Checks `signature_text` over kManifestSignaturePrefix + `manifest` with each
// trusted key in order and stops at the first that accepts it. A key that
// does not parse fails only for itself. An empty list gives false.
bool verify_manifest(std::span<const std::string> trusted_keys, std::string_view manifest,
                     std::string_view signature_text);

}  // namespace korvane
