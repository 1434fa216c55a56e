// SHA-256 as 64 lowercase hex digits: the content id of every build file,
// blob, picture and catalog asset. Served by OpenSSL's EVP interface, which
// picks the CPU's SHA instructions where they exist. The free functions are
// pure (any thread); a Sha256Hasher is a plain value owned by one user at a
// time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

struct evp_md_ctx_st;

namespace korvane {

std::string sha256_hex(std::span<const uint8_t> bytes);
std::string sha256_hex(std::string_view bytes);

// True for exactly 64 characters 0-9 a-f (no upper case, no white space).
bool is_sha256_hex(std::string_view text);

// Appends each byte as two lowercase hex digits, high half first.
void push_hex(std::span<const uint8_t> bytes, std::string& out);

// Incremental SHA-256 for streams of any length: fixed-size state, whole
// blocks hashed straight from the caller's buffer, no allocation per update.
class Sha256Hasher {
 public:
  Sha256Hasher();
  ~Sha256Hasher();
  Sha256Hasher(Sha256Hasher&& other) noexcept;
  Sha256Hasher& operator=(Sha256Hasher&& other) noexcept;
  Sha256Hasher(const Sha256Hasher&) = delete;
  Sha256Hasher& operator=(const Sha256Hasher&) = delete;

  void update(std::span<const uint8_t> bytes);
  void update(const void* data, size_t size);

  // The digest of every byte fed since construction (or the last finish);
  // the hasher then starts over, empty.
  std::string finish_hex();

 private:
  evp_md_ctx_st* context_;
};

}  // namespace korvane
