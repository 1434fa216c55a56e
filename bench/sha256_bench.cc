// SHA-256 throughput of file_sha256 (the hashing of installed and reused
// files, over Sha256Hasher) beside `sha256sum` on the same file, and beside
// the strongest standard tool, `openssl dgst -sha256` (OpenSSL's SHA
// instructions; Debian's sha256sum has slower code of its own), as the case
// "<name> vs strongest". Usage: sha256_bench [size], size in bytes with
// an optional K, M or G suffix (default 1G). The file is written to a fresh
// temporary folder and read once before timing, so every side hashes from
// the page cache; the sides take turns, three runs each, and the best run
// of each counts.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/bench_util.h"
#include "core/unpack.h"
#include "platform/scratch_dir.h"
#include "proto/hash.h"
#include "proto/random.h"

namespace {
namespace fs = std::filesystem;
using korvane::bench::seconds;

constexpr size_t kChunk = 8 << 20;  // the generator's writes

uint64_t parse_size(const char* text) {
  char* end = nullptr;
  uint64_t value = std::strtoull(text, &end, 10);
  switch (*end) {
    case 'K': case 'k': value <<= 10; break;
    case 'M': case 'm': value <<= 20; break;
    case 'G': case 'g': value <<= 30; break;
    case '\0': break;
    default:
      std::fprintf(stderr, "size must be a number with an optional K, M or G: %s\n", text);
      std::exit(2);
  }
  return value;
}

void make_file(const fs::path& path, uint64_t size) {
  std::vector<uint8_t> block(kChunk);
  korvane::random_bytes(block);
  FILE* out = std::fopen(path.c_str(), "wb");
  if (out == nullptr) std::exit(1);
  for (uint64_t left = size; left > 0;) {
    const size_t n = static_cast<size_t>(std::min<uint64_t>(left, block.size()));
    block[0] ^= static_cast<uint8_t>(left);  // no two chunks alike
    if (std::fwrite(block.data(), 1, n, out) != n) std::exit(1);
    left -= n;
  }
  std::fclose(out);
}

std::string hash_file(const fs::path& path) {
  auto digest = korvane::file_sha256(path);
  if (!digest) {
    std::fprintf(stderr, "%s\n", digest.error().display().c_str());
    std::exit(1);
  }
  return *digest;
}

// The digest printed first by `command` (both tools print it in front of
// the name when asked as here).
std::string tool_hash(const std::string& command) {
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) std::exit(1);
  char line[256] = {};
  const bool read = std::fgets(line, sizeof line, pipe) != nullptr;
  if (::pclose(pipe) != 0 || !read) {
    std::fprintf(stderr, "failed: %s\n", command.c_str());
    std::exit(1);
  }
  return std::string(line, 64);
}

std::string peer_hash(const fs::path& path) { return tool_hash("sha256sum '" + path.string() + "'"); }

std::string strongest_hash(const fs::path& path) {
  return tool_hash("openssl dgst -sha256 -r '" + path.string() + "'");
}

}  // namespace

int main(int argc, char** argv) {
  const uint64_t size = argc > 1 ? parse_size(argv[1]) : (uint64_t{1} << 30);
  korvane::ScratchDir scratch;
  const fs::path file = scratch / "data.bin";
  make_file(file, size);

  std::string ours_hex, peer_hex, strongest_hex;
  ours_hex = hash_file(file);  // warms the page cache for every side
  double ours = 1e30, peer = 1e30, strongest = 1e30;
  for (int run = 0; run < 3; ++run) {
    ours = std::min(ours, seconds([&] { ours_hex = hash_file(file); }));
    peer = std::min(peer, seconds([&] { peer_hex = peer_hash(file); }));
    strongest = std::min(strongest, seconds([&] { strongest_hex = strongest_hash(file); }));
  }
  for (const auto& [tool, hex] : {std::pair{"sha256sum", peer_hex}, std::pair{"openssl", strongest_hex}}) {
    if (ours_hex != hex) {
      std::fprintf(stderr, "digests differ: ours %s, %s %s\n", ours_hex.c_str(), tool, hex.c_str());
      return 1;
    }
  }
  const double mb = static_cast<double>(size) / 1e6;
  const std::string name = size == (uint64_t{1} << 30) ? "sha256_1gib" : "sha256_" + std::to_string(size) + "b";
  korvane::bench::print_line(name, mb / ours, mb / peer);
  korvane::bench::print_line(name + " vs strongest", mb / ours, mb / strongest);
  return 0;
}
