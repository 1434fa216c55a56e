// Unpacking a downloaded blob (zstd decode, SHA-256 and the write of the
// result in one pass) against `zstd -dc blob | sha256sum` on the same file.
// Cases: incompressible and text-like content, zstd levels 3 and 19.
//
// Each case also has a line "<case> vs strongest": the unpack of an install
// (unpack_to_targets placing the blob's one file, flushed later with the
// whole staged tree, so not flushed here) against the strongest standard
// pipeline doing the same work, `zstd -dc blob | tee file | openssl dgst
// -sha256` (decoding, writing and hashing in three processes), whose digest
// is checked against the blob id. Neither side flushes; the disk is synced
// before each run so that neither pays for the other's writeback. The sides
// take turns, three runs each, and the best run of each counts.
//
//   unpack_bench [MiB]        (default 1024)
//
// The blob is a run of identical frames, each compressed once: a level-19
// compression of a whole GiB would take minutes, while decoding cost is the
// same per frame. The unpack runs in a child process of its own so that its
// peak resident memory is not mixed up with the generator's buffers.
#include <unistd.h>
#include <zstd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench/bench_util.h"
#include "core/unpack.h"
#include "platform/scratch_dir.h"
#include "proto/hash.h"

namespace korvane::bench {
namespace {

namespace fs = std::filesystem;

constexpr size_t kChunk = size_t{16} << 20;

std::vector<uint8_t> random_content(size_t size) {
  std::vector<uint8_t> out(size);
  uint64_t x = 0x9E3779B97F4A7C15ull;
  for (size_t i = 0; i + 8 <= size; i += 8) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    std::memcpy(&out[i], &x, 8);
  }
  return out;
}

// Words of 2 to 9 letters from a vocabulary of 5000, in lines of 4 to 14.
std::vector<uint8_t> text_content(size_t size) {
  uint64_t x = 42;
  auto next = [&x] {
    x = x * 6364136223846793005ull + 1442695040888963407ull;
    return static_cast<uint32_t>(x >> 33);
  };
  std::vector<std::string> words(5000);
  for (auto& word : words) {
    const uint32_t length = 2 + next() % 8;
    for (uint32_t i = 0; i < length; ++i) word += static_cast<char>('a' + next() % 26);
  }
  std::vector<uint8_t> out;
  out.reserve(size + 128);
  while (out.size() < size) {
    const uint32_t count = 4 + next() % 11;
    for (uint32_t i = 0; i < count; ++i) {
      const std::string& word = words[next() % words.size()];
      out.insert(out.end(), word.begin(), word.end());
      out.push_back(i + 1 == count ? '\n' : ' ');
    }
  }
  out.resize(size);
  return out;
}

struct Blob {
  std::string id;
  uint64_t size = 0;
};

Blob make_blob(const fs::path& path, const std::vector<uint8_t>& chunk, size_t frames, int level) {
  ZSTD_CCtx* context = ZSTD_createCCtx();
  ZSTD_CCtx_setParameter(context, ZSTD_c_compressionLevel, level);
  ZSTD_CCtx_setParameter(context, ZSTD_c_nbWorkers, 6);
  std::vector<uint8_t> frame(ZSTD_compressBound(chunk.size()));
  const size_t n = ZSTD_compress2(context, frame.data(), frame.size(), chunk.data(), chunk.size());
  ZSTD_freeCCtx(context);
  if (ZSTD_isError(n)) {
    std::fprintf(stderr, "compression failed: %s\n", ZSTD_getErrorName(n));
    std::exit(1);
  }
  std::ofstream out(path, std::ios::binary);
  Sha256Hasher hasher;
  for (size_t i = 0; i < frames; ++i) {
    out.write(reinterpret_cast<const char*>(frame.data()), static_cast<std::streamsize>(n));
    hasher.update(chunk.data(), chunk.size());
  }
  return Blob{hasher.finish_hex(), uint64_t{chunk.size()} * frames};
}

std::string self_path() { return fs::read_symlink("/proc/self/exe").string(); }

// Runs this program again as `<mode> <first> <second> <id> <size>`, one
// unpack in a process of its own (see main); answers its elapsed seconds and
// its peak resident memory in MiB.
std::pair<double, double> in_child(const char* mode, const fs::path& first, const fs::path& second,
                                   const Blob& b) {
  const std::string command = "'" + self_path() + "' " + mode + " '" + first.string() + "' '" +
                              second.string() + "' " + b.id + " " + std::to_string(b.size);
  FILE* pipe = ::popen(command.c_str(), "r");
  double elapsed = 0, rss = 0;
  if (pipe == nullptr || std::fscanf(pipe, "%lf %lf", &elapsed, &rss) != 2 || ::pclose(pipe) != 0) {
    std::fprintf(stderr, "the unpack failed\n");
    std::exit(1);
  }
  return {elapsed, rss};
}

// The child's side: runs `unpack` and prints what in_child reads.
template <typename F>
int timed(F&& unpack) {
  Status result;
  const double elapsed = seconds([&] { result = unpack(); });
  if (!result) {
    std::fprintf(stderr, "%s\n", result.error().display().c_str());
    return 1;
  }
  std::printf("%f %f\n", elapsed, peak_rss_mib());
  return 0;
}

// --unpack <partial> <temporary> <id> <size>: unpack_blob, flushed.
int unpack_only(char** argv) {
  const uint64_t size = std::strtoull(argv[5], nullptr, 10);
  return timed([&] { return unpack_blob(argv[2], argv[3], argv[4], size); });
}

// --place <work> <target> <id> <size>: the unpack of an install, from the
// partial file <work>/<id>.part onto `target` (whose folder is the root),
// left for the caller to flush.
int place_only(char** argv) {
  const fs::path work = argv[2];
  const fs::path target = argv[3];
  const BlobFetch blob{argv[4], std::strtoull(argv[5], nullptr, 10), {BlobTarget{target, false}}};
  return timed([&] {
    return unpack_to_targets(work, work / (blob.id + ".part"), blob, target.parent_path(), Durability::by_caller);
  });
}

// `zstd -dc | tee | openssl dgst -sha256`: the seconds it took, after
// checking the digest it printed.
double strongest_pipeline(const fs::path& blob_path, const fs::path& out_path, const Blob& blob) {
  const std::string command = "zstd -q -dc '" + blob_path.string() + "' | tee '" + out_path.string() +
                              "' | openssl dgst -sha256 -r";
  char line[256] = {};
  bool read = false;
  int status = -1;
  const double elapsed = seconds([&] {
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) return;
    read = std::fgets(line, sizeof line, pipe) != nullptr;
    status = ::pclose(pipe);
  });
  if (status != 0 || !read || std::string(line, 64) != blob.id) {
    std::fprintf(stderr, "the pipeline failed or printed another digest: %s\n", command.c_str());
    std::exit(1);
  }
  return elapsed;
}

int run(size_t mib) {
  const size_t total = mib << 20;
  const size_t chunk_size = std::min(total, kChunk);
  const size_t frames = std::max<size_t>(1, total / chunk_size);
  // Beside the build, not in a tmpfs: the unpack writes and flushes a real file.
  ScratchDir dir;
  struct Kind {
    const char* name;
    std::vector<uint8_t> (*make)(size_t);
  };
  for (const Kind& kind : {Kind{"random", random_content}, Kind{"text", text_content}}) {
    const std::vector<uint8_t> chunk = kind.make(chunk_size);
    for (const int level : {3, 19}) {
      const fs::path blob_path = dir / "blob.part";
      const fs::path out_path = dir / "blob.tmp";
      const Blob blob = make_blob(blob_path, chunk, frames, level);
      const double mb = static_cast<double>(blob.size) / 1e6;
      const double peer = seconds([&] {
        run_shell("zstd -q -dc '" + blob_path.string() + "' | sha256sum > /dev/null");
      });
      const auto [ours, rss] = in_child("--unpack", blob_path, out_path, blob);
      const std::string name = std::string("unpack_") + kind.name + "_l" + std::to_string(level);
      print_line(name, mb / ours, mb / peer, rss);
      fs::remove(out_path);

      const fs::path work = dir / "downloads";
      const fs::path target = dir / "game" / "data.bin";
      fs::create_directories(work);
      fs::create_directories(target.parent_path());
      double placed = 1e30, strongest = 1e30, placed_rss = 0;
      for (int run = 0; run < 3; ++run) {
        fs::remove(target);
        fs::create_hard_link(blob_path, work / (blob.id + ".part"));  // the unpack deletes it
        ::sync();
        const auto [seconds, rss] = in_child("--place", work, target, blob);
        placed = std::min(placed, seconds);
        placed_rss = std::max(placed_rss, rss);
        fs::remove(out_path);
        ::sync();
        strongest = std::min(strongest, strongest_pipeline(blob_path, out_path, blob));
      }
      print_line(name + " vs strongest", mb / placed, mb / strongest, placed_rss);
      fs::remove(blob_path);
      fs::remove(out_path);
      fs::remove(target);
    }
  }
  return 0;
}

}  // namespace
}  // namespace korvane::bench

int main(int argc, char** argv) {
  if (argc == 6 && std::string(argv[1]) == "--unpack") return korvane::bench::unpack_only(argv);
  if (argc == 6 && std::string(argv[1]) == "--place") return korvane::bench::place_only(argv);
  const size_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1024;
  return korvane::bench::run(mib == 0 ? 1024 : mib);
}
