#include "core/transfer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "core/client.h"
#include "core/install_dir.h"
#include "platform/safe_fs.h"

namespace korvane {

uint64_t scaled_progress(uint64_t position, uint64_t expected, uint64_t size) {
  if (expected == 0) return 0;
  const unsigned __int128 product =
      static_cast<unsigned __int128>(std::min(position, expected)) * size;
  const unsigned __int128 limited =
      std::min<unsigned __int128>(product, std::numeric_limits<uint64_t>::max());
  return static_cast<uint64_t>(limited / expected);
}

namespace {

// The most compressed bytes a small blob's attempt keeps in memory: zstd
// grows content that it cannot shrink by far less, so a longer body is no
// such blob's, and goes on in the partial file.
constexpr size_t kInMemoryBodyLimit = 2 * kReadBufferSize;

// Where the bytes of one attempt go: into memory for a small blob that has
// nothing by its partial file's name (see download_to_partial), else into
// the partial file, opened for appending or started over.
class PartialSink {
 public:
  PartialSink(int dir, std::string name, bool appending, bool in_memory, uint64_t announced)
      : dir_(dir), name_(std::move(name)), appending_(appending), in_memory_(in_memory) {
    if (in_memory_) bytes_.reserve(static_cast<size_t>(announced));
  }

  // Opens the partial file unless the bytes stay in memory.
  Status open() {
    if (in_memory_) return {};
    // O_NONBLOCK: a pipe planted as the partial file fails the open instead
    // of stalling it until a reader comes; a plain file is not affected.
    const int flags =
        O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | (appending_ ? O_APPEND : O_TRUNC);
    file_ = UniqueFd(::openat(dir_, name_.c_str(), flags, 0644));
    if (!file_) return fail_errno();
    return {};
  }

  Status write(std::span<const uint8_t> chunk) {
    if (in_memory_) {
      if (bytes_.size() + chunk.size() <= kInMemoryBodyLimit) {
        bytes_.insert(bytes_.end(), chunk.begin(), chunk.end());
        return {};
      }
      if (auto spilled = spill(); !spilled) return spilled;
    }
    if (const int error = write_fully(file_.get(), chunk.data(), chunk.size()); error != 0) {
      return fail(CoreError::os(error));
    }
    return {};
  }

  // The attempt ends without the whole body: what came so far is kept in
  // the partial file for the next attempt to resume from (nothing is made
  // when nothing came).
  Status keep() {
    if (!in_memory_ || bytes_.empty()) return {};
    return spill();
  }

  // The body is whole: the bytes in memory, or the partial file written
  // (and flushed to the disk when `flush` is set).
  Result<Received> finish(bool flush) {
    if (in_memory_) return Received{std::move(bytes_)};
    if (flush && ::fsync(file_.get()) != 0) return fail_errno();
    if (const int error = file_.close(); error != 0) return fail(CoreError::os(error));
    return Received{};
  }

 private:
  // From memory to the partial file, and on there.
  Status spill() {
    in_memory_ = false;
    if (auto opened = open(); !opened) return opened;
    std::vector<uint8_t> bytes = std::move(bytes_);
    return write(bytes);
  }

  const int dir_;
  const std::string name_;
  const bool appending_;
  bool in_memory_;
  std::vector<uint8_t> bytes_;
  UniqueFd file_;
};

}  // namespace

Result<Received> download_to_partial(const DownloadContext& context, const BlobFetch& blob,
                                     const BlobProgress& progress, bool partial_absent) {
  // The partial file by its name in the run's open work folder, or by its
  // whole path.
  const bool in_folder = context.folders != nullptr && context.folders->work_dir;
  const int dir = in_folder ? context.folders->work_dir.get() : AT_FDCWD;
  const std::string name = in_folder ? blob.id + ".part" : partial_path(context.downloads, blob.id).string();
  uint64_t offset = 0;
  bool partial_there = !partial_absent;
  if (partial_there) {
    struct stat info {};
    if (::fstatat(dir, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0) {
      if (S_ISREG(info.st_mode)) offset = static_cast<uint64_t>(info.st_size);
    } else if (errno == ENOENT) {
      partial_there = false;
    }
  }
  if (context.token.is_cancelled()) return fail(CoreError::Cancelled{});
  if (!context.api) return fail(CoreError::Offline{"no service client"});
  auto response = context.api->blob(blob.id, offset, cancel_check(context.token));
  if (!response) {
    const auto* service = response.error().as<CoreError::Service>();
    // The range starts at or past the end: what is there is all there is, and
    // the unpacking judges it.
    if (service != nullptr && service->status == 416) return Received{};
    return std::unexpected(std::move(response.error()));
  }

  const bool appending = response->status() == 206;
  const uint64_t start = appending ? offset : 0;
  const std::optional<uint64_t> length = response->content_length();
  const uint64_t expected = start + length.value_or(0);
  // Anything by the partial file's name (a file to resume, or something
  // planted there) is dealt with as it always was, through the file.
  const bool in_memory =
      !partial_there && blob.size <= kInMemoryBlobLimit && length.value_or(0) <= kInMemoryBodyLimit;
  PartialSink sink(dir, name, appending, in_memory, length.value_or(0));
  if (auto opened = sink.open(); !opened) return std::unexpected(opened.error());
  uint64_t position = start;

  for (;;) {
    auto chunk = response->next_chunk();
    if (!chunk) {
      if (auto kept = sink.keep(); !kept) return std::unexpected(kept.error());
      return std::unexpected(std::move(chunk.error()));
    }
    if (chunk->empty()) break;
    if (auto written = sink.write(*chunk); !written) return std::unexpected(written.error());
    position += chunk->size();
    if (expected != 0) progress(scaled_progress(position, expected, blob.size));
    if (context.token.is_cancelled()) {
      if (auto kept = sink.keep(); !kept) return std::unexpected(kept.error());
      return fail(CoreError::Cancelled{});
    }
  }
  return sink.finish(context.sync == Durability::each_file);
}

}  // namespace korvane
