// SHA-256 throughput of Sha256Hasher beside `sha256sum` on the same file.
// Usage: sha256_bench [size], size in bytes with an optional K, M or G
// suffix (default 1G). The file is written to a fresh temporary folder and
// read once before timing, so both sides hash from the page cache; each side
// runs three times and its best run counts.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/bench_util.h"
#include "platform/scratch_dir.h"
#include "proto/hash.h"
#include "proto/random.h"

namespace {
namespace fs = std::filesystem;
using korvane::bench::seconds;

constexpr size_t kChunk = 8 << 20;  // big reads keep system call costs out of the figure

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
  static std::vector<uint8_t> buffer(kChunk);
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) std::exit(1);
  ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  korvane::Sha256Hasher hasher;
  for (;;) {
    const ssize_t got = ::read(fd, buffer.data(), buffer.size());
    if (got < 0) std::exit(1);
    if (got == 0) break;
    hasher.update(buffer.data(), static_cast<size_t>(got));
  }
  ::close(fd);
  return hasher.finish_hex();
}

std::string peer_hash(const fs::path& path) {
  const std::string command = "sha256sum '" + path.string() + "'";
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) std::exit(1);
  char line[256] = {};
  const bool read = std::fgets(line, sizeof line, pipe) != nullptr;
  if (::pclose(pipe) != 0 || !read) {
    std::fprintf(stderr, "sha256sum failed\n");
    std::exit(1);
  }
  return std::string(line, 64);
}

}  // namespace

int main(int argc, char** argv) {
  const uint64_t size = argc > 1 ? parse_size(argv[1]) : (uint64_t{1} << 30);
  korvane::ScratchDir scratch;
  const fs::path file = scratch / "data.bin";
  make_file(file, size);

  std::string ours_hex, peer_hex;
  ours_hex = hash_file(file);  // warms the page cache for both sides
  double ours = 1e30, peer = 1e30;
  for (int run = 0; run < 3; ++run) {
    ours = std::min(ours, seconds([&] { ours_hex = hash_file(file); }));
    peer = std::min(peer, seconds([&] { peer_hex = peer_hash(file); }));
  }
  if (ours_hex != peer_hex) {
    std::fprintf(stderr, "digests differ: ours %s, sha256sum %s\n", ours_hex.c_str(), peer_hex.c_str());
    return 1;
  }
  const double mb = static_cast<double>(size) / 1e6;
  const std::string name = size == (uint64_t{1} << 30) ? "sha256_1gib" : "sha256_" + std::to_string(size) + "b";
  korvane::bench::print_line(name, mb / ours, mb / peer);
  return 0;
}
