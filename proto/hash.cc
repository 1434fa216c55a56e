#include "proto/hash.h"

#include <openssl/evp.h>

#include <cstdio>
#include <cstdlib>
#include <utility>

namespace korvane {
namespace {

// EVP only fails here when memory runs out or the provider is missing; no
// caller could do anything sensible with a digest that was not computed.
[[noreturn]] void digest_failed() {
  std::fputs("SHA-256 is not available\n", stderr);
  std::abort();
}

// Fetched once: an implicit fetch on every initialisation costs a lookup in
// OpenSSL's provider tables, which shows on many small files.
const EVP_MD* sha256() {
  static const EVP_MD* md = [] {
    const EVP_MD* fetched = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    if (fetched == nullptr) digest_failed();
    return fetched;
  }();
  return md;
}

constexpr char kHexDigits[] = "0123456789abcdef";

}  // namespace

void push_hex(std::span<const uint8_t> bytes, std::string& out) {
  for (const uint8_t b : bytes) {
    out += kHexDigits[b >> 4];
    out += kHexDigits[b & 0x0F];
  }
}

std::string sha256_hex(std::span<const uint8_t> bytes) {
  Sha256Hasher hasher;
  hasher.update(bytes);
  return hasher.finish_hex();
}

std::string sha256_hex(std::string_view bytes) {
  return sha256_hex(std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
}

bool is_sha256_hex(std::string_view text) {
  if (text.size() != 64) return false;
  for (const char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

Sha256Hasher::Sha256Hasher() : context_(EVP_MD_CTX_new()) {
  if (context_ == nullptr || EVP_DigestInit_ex(context_, sha256(), nullptr) != 1) digest_failed();
}

Sha256Hasher::~Sha256Hasher() { EVP_MD_CTX_free(context_); }

Sha256Hasher::Sha256Hasher(Sha256Hasher&& other) noexcept
    : context_(std::exchange(other.context_, nullptr)) {}

Sha256Hasher& Sha256Hasher::operator=(Sha256Hasher&& other) noexcept {
  std::swap(context_, other.context_);
  return *this;
}

void Sha256Hasher::update(std::span<const uint8_t> bytes) { update(bytes.data(), bytes.size()); }

void Sha256Hasher::update(const void* data, size_t size) {
  if (size == 0) return;
  if (EVP_DigestUpdate(context_, data, size) != 1) digest_failed();
}

std::string Sha256Hasher::finish_hex() {
  uint8_t digest[32];
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(context_, digest, &length) != 1 || length != sizeof digest ||
      EVP_DigestInit_ex(context_, sha256(), nullptr) != 1) {
    digest_failed();
  }
  std::string out;
  out.reserve(64);
  push_hex(digest, out);
  return out;
}

}  // namespace korvane
