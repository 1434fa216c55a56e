#include "core/unpack.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zstd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <system_error>
#include <thread>

#include "core/buffer_ring.h"
#include "core/install_dir.h"
#include "platform/file_clone.h"
#include "platform/safe_fs.h"
#include "proto/hash.h"

namespace korvane {
namespace {

struct FreeDStream {
  void operator()(ZSTD_DStream* stream) const { ZSTD_freeDStream(stream); }
};

struct FreeDCtx {
  void operator()(ZSTD_DCtx* context) const { ZSTD_freeDCtx(context); }
};

// Reads up to `size` bytes; 0 at the end of the file, -1 with errno set.
ssize_t read_some(int fd, void* data, size_t size) {
  for (;;) {
    const ssize_t n = ::read(fd, data, size);
    if (n >= 0 || errno != EINTR) return n;
  }
}

// The size of the file open at `fd` when it is a plain file; a folder is
// EISDIR, anything else EINVAL.
Result<off_t> plain_file_size(const UniqueFd& fd) {
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) return fail_errno();
  if (!S_ISREG(info.st_mode)) return fail(CoreError::os(S_ISDIR(info.st_mode) ? EISDIR : EINVAL));
  return info.st_size;
}

// Opens a plain file for reading, never through a link and never waiting on
// a pipe or device planted in its place.
Result<UniqueFd> open_plain_file(const std::filesystem::path& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (!fd) return fail_errno();
  if (auto size = plain_file_size(fd); !size) return std::unexpected(size.error());
  return fd;
}

// The read buffer of this thread, kept between files: making (and zeroing) a
// fresh one cost more than reading a small file.
std::vector<uint8_t>& thread_buffer() {
  thread_local std::vector<uint8_t> buffer(kReadBufferSize, 0);
  return buffer;
}

// `size`: the file's size when known; a file that fits the read buffer is
// read without advice (a call that buys nothing there).
Result<std::string> hash_file(const UniqueFd& fd, std::optional<off_t> size = std::nullopt) {
  if (!size || *size > static_cast<off_t>(kReadBufferSize)) ::posix_fadvise(fd.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
  std::vector<uint8_t>& buffer = thread_buffer();
  // Kept between files like the buffer: a fresh hasher per file allocates
  // and frees its context, and threads hashing many small files met in the
  // reference count of the digest those contexts share.
  thread_local Sha256Hasher hasher;
  uint64_t total = 0;
  for (;;) {
    const ssize_t n = read_some(fd.get(), buffer.data(), buffer.size());
    if (n < 0) {
      const int error = errno;
      (void)hasher.finish_hex();  // starts the next file afresh
      return fail(CoreError::os(error));
    }
    if (n == 0) break;
    hasher.update(buffer.data(), static_cast<size_t>(n));
    total += static_cast<uint64_t>(n);
    // A plain file answers a short read only at its end: once it has given
    // the size it had when it was opened, the read that would answer 0 is
    // one system call of the four a small file costs.
    if (size && static_cast<size_t>(n) < buffer.size() && total == static_cast<uint64_t>(*size)) break;
  }
  return hasher.finish_hex();
}

// A leftover of an interrupted run is removed only when it is there: an
// unlink that finds nothing still locks the work folder, which every
// placement of the run shares.
Result<UniqueFd> create_fresh(const std::filesystem::path& path) {
  constexpr int kFlags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
  UniqueFd fd(::open(path.c_str(), kFlags, 0644));
  if (!fd && errno == EEXIST) {
    if (auto removed = remove_file_if_present(path); !removed) return std::unexpected(removed.error());
    fd = UniqueFd(::open(path.c_str(), kFlags, 0644));
  }
  if (!fd) return fail_errno();
  return fd;
}

// Starts the disk's writes of a file every kWritebackStep bytes written, so
// that the final flush finds most of the data already on its way to the
// disk. The call itself queues every page of the range for the disk, which
// held up the writing of a large blob by a tenth: there it runs on a thread
// of its own, which only follows the writer.
class Writeback {
 public:
  explicit Writeback(int fd) : fd_(fd) {}
  Writeback(const Writeback&) = delete;
  Writeback& operator=(const Writeback&) = delete;
  ~Writeback() { finish(); }

  // From here on the writes are started on a helper thread (a
  // std::system_error when there is none: they stay on the writer's thread).
  void start_thread() {
    thread_ = std::jthread([this] { run(); });
  }

  // The writer has written `total` bytes from the start of the file.
  void written(uint64_t total) {
    if (!thread_.joinable()) {
      if (total - started_ >= kWritebackStep) {
        start_writes(started_, total);
        started_ = total;
      }
      return;
    }
    {
      std::lock_guard lock(mutex_);
      written_ = total;
      if (written_ - started_ < kWritebackStep) return;
    }
    due_.notify_one();
  }

  // Stops the helper thread; what is still unstarted is left to the flush.
  void finish() {
    if (!thread_.joinable()) return;
    {
      std::lock_guard lock(mutex_);
      ending_ = true;
    }
    due_.notify_one();
    thread_.join();
  }

 private:
  static constexpr uint64_t kWritebackStep = uint64_t{8} << 20;

  void start_writes(uint64_t from, uint64_t upto) {
    ::sync_file_range(fd_, static_cast<off_t>(from), static_cast<off_t>(upto - from), SYNC_FILE_RANGE_WRITE);
  }

  void run() {
    std::unique_lock lock(mutex_);
    for (;;) {
      due_.wait(lock, [this] { return ending_ || written_ - started_ >= kWritebackStep; });
      if (ending_) return;
      const uint64_t from = started_, upto = written_;
      lock.unlock();
      start_writes(from, upto);
      lock.lock();
      started_ = upto;
    }
  }

  const int fd_;
  std::mutex mutex_;
  std::condition_variable due_;
  uint64_t started_ = 0;  // these three: under the mutex while the thread runs
  uint64_t written_ = 0;
  bool ending_ = false;
  std::jthread thread_;
};

// Hashes decompressed data and appends it to the temporary file. For a large
// blob the hashing and the writing each run on a helper thread of their own,
// both working through a ring of buffers behind the decoder, so that
// decoding, hashing and writing all overlap (a pipeline of three processes,
// zstd | tee | sha256, beat decoding on one thread with hashing and writing
// on the other); a small blob is not worth the threads.
class HashingWriter {
 public:
  HashingWriter(int fd, bool threaded) : fd_(fd), writeback_(fd) {
    if (!threaded) return;
    try {
      writeback_.start_thread();
    } catch (const std::system_error&) {
      // Without it the writer starts the writes itself.
    }
    ring_.emplace(kSlots, kReadBufferSize, 2);
    try {
      hashing_ = std::jthread([this] { hash_stage(); });
      writing_ = std::jthread([this] { write_stage(); });
    } catch (const std::system_error&) {
      // No threads to be had: the same work on the caller's thread.
      stop_stages();
    }
  }
  HashingWriter(const HashingWriter&) = delete;
  HashingWriter& operator=(const HashingWriter&) = delete;
  // Left early (a damaged stream): the stages stop without the rest.
  ~HashingWriter() { stop_stages(); }

  // The buffer to decode into next; empty after a failed write.
  std::span<uint8_t> buffer() {
    if (!ring_) return thread_buffer();
    return ring_->acquire();
  }

  // Hands over the first `size` bytes of the last `buffer()`; the error of
  // a write, if any.
  Status take(size_t size) {
    if (ring_) {
      ring_->publish(size);
      return {};
    }
    consume_write(thread_buffer().data(), size);
    hasher_.update(thread_buffer().data(), size);
    if (error_ != 0) return fail(CoreError::os(error_));
    return {};
  }

  // Waits for the stages to finish the last buffer; the first write error,
  // if any.
  Status finish() {
    if (ring_) {
      ring_->close();
      hashing_.join();
      writing_.join();
      ring_.reset();
    }
    writeback_.finish();
    if (error_ != 0) return fail(CoreError::os(error_));
    return {};
  }

  std::string digest() { return hasher_.finish_hex(); }

 private:
  // Buffers in the ring: one being decoded into while the stages work on the
  // two before it (a fourth was no faster and only held more memory).
  static constexpr size_t kSlots = 3;

  void stop_stages() {
    if (!ring_) return;
    ring_->stop();
    if (hashing_.joinable()) hashing_.join();
    if (writing_.joinable()) writing_.join();
    ring_.reset();
  }

  void consume_write(const uint8_t* data, size_t size) {
    if (const int error = write_fully(fd_, data, size); error != 0) {
      error_ = error;
      return;
    }
    written_ += size;
    writeback_.written(written_);
  }

  void hash_stage() {
    for (auto data = ring_->next(0); !data.empty(); data = ring_->next(0)) {
      hasher_.update(data.data(), data.size());
      ring_->release(0);
    }
  }

  void write_stage() {
    for (auto data = ring_->next(1); !data.empty(); data = ring_->next(1)) {
      consume_write(data.data(), data.size());
      ring_->release(1);
      if (error_ != 0) {
        // The decoder learns of it at its next buffer; the error stands.
        ring_->stop();
        return;
      }
    }
  }

  const int fd_;
  Sha256Hasher hasher_;  // the hashing stage's until it is joined
  uint64_t written_ = 0;  // the writing stage's until it is joined
  std::atomic<int> error_ = 0;
  Writeback writeback_;
  std::optional<BufferRing> ring_;
  std::jthread hashing_;
  std::jthread writing_;
};

// Blobs from this size on are hashed and written on helper threads.
constexpr uint64_t kThreadedFrom = uint64_t{4} << 20;

// Decompresses the open `partial` into the open, empty file `out` while
// hashing it (see unpack_blob); `out` stays open.
Status unpack_into(const std::filesystem::path& partial, const UniqueFd& out, std::string_view blob_id,
                   uint64_t size, bool flush) {
  auto in = open_plain_file(partial);
  if (!in) return std::unexpected(in.error());
  const auto damaged = [&] { return fail(CoreError::HashMismatch{std::string(blob_id)}); };
  // The decoder of this thread, kept between blobs (its window is set up
  // once, not for every small file).
  thread_local std::unique_ptr<ZSTD_DStream, FreeDStream> stream(ZSTD_createDStream());
  if (!stream || ZSTD_isError(ZSTD_DCtx_reset(stream.get(), ZSTD_reset_session_only))) return damaged();
  ::posix_fadvise(in->get(), 0, 0, POSIX_FADV_SEQUENTIAL);

  HashingWriter writer(out.get(), size >= kThreadedFrom);
  thread_local std::vector<uint8_t> input(ZSTD_DStreamInSize());
  ZSTD_inBuffer pending{input.data(), 0, 0};
  // One byte past the announced size is enough to know the stream is too long.
  const uint64_t limit = size == UINT64_MAX ? size : size + 1;
  uint64_t total = 0;
  bool saw_frame = false;
  size_t frame_state = 0;  // 0 between frames, else the decoder's hint
  bool input_done = false;
  bool stream_over = false;

  while (!stream_over && total < limit) {
    const std::span<uint8_t> buffer = writer.buffer();
    if (buffer.empty()) break;  // a write failed: finish() tells which way
    const uint64_t room = std::min<uint64_t>(limit - total, buffer.size());
    ZSTD_outBuffer produced{buffer.data(), static_cast<size_t>(room), 0};
    // Each buffer is handed on full (but the last): fewer hand-overs.
    while (produced.pos < produced.size) {
      if (pending.pos == pending.size && !input_done) {
        const ssize_t n = read_some(in->get(), input.data(), input.size());
        if (n < 0) return damaged();
        if (n == 0) {
          input_done = true;
        } else {
          pending = ZSTD_inBuffer{input.data(), static_cast<size_t>(n), 0};
        }
        continue;
      }
      if (pending.pos == pending.size && frame_state == 0) {
        // The file ended between frames.
        stream_over = true;
        break;
      }
      const size_t before = produced.pos;
      const size_t result = ZSTD_decompressStream(stream.get(), &produced, &pending);
      if (ZSTD_isError(result)) return damaged();
      saw_frame = true;
      frame_state = result;
      if (produced.pos == before && pending.pos == pending.size && input_done) {
        // Nothing more can come: a frame left open at the end of the file.
        if (frame_state != 0) return damaged();
        stream_over = true;
        break;
      }
    }
    if (auto taken = writer.take(produced.pos); !taken) return taken;
    total += produced.pos;
  }
  if (auto finished = writer.finish(); !finished) return finished;
  if (!saw_frame || total != size || writer.digest() != blob_id) return damaged();
  if (flush && ::fsync(out.get()) != 0) return fail_errno();
  return {};
}

// The folder below the destination that `to` is placed in, made where
// missing and never reached through a link; `relative` gets the path of `to`
// below the destination.
Result<UniqueFd> placement_folder(const std::filesystem::path& to, const PlacementFolders& folders,
                                  std::filesystem::path& relative) {
  relative = to.lexically_normal().lexically_relative(folders.root);
  if (relative.empty() || !relative.has_filename() || *relative.begin() == "..") {
    return fail(CoreError::io("refusing to place a file outside its folder", EINVAL));
  }
  auto parent = open_dir_beneath(folders.root_dir.get(), relative.parent_path(), true);
  if (!parent) return fail(CoreError::os(parent.error()));
  return std::move(*parent);
}

// The same below `root`, opened (and made where missing) for this one file.
Result<UniqueFd> placement_folder(const std::filesystem::path& to, const std::filesystem::path& root,
                                  std::filesystem::path& relative) {
  auto folders = PlacementFolders::open(root, {}, false);
  if (!folders) return std::unexpected(folders.error());
  return placement_folder(to, *folders, relative);
}

// Writes a blob's checked content into an open, empty file.
using Fill = std::function<Status(const UniqueFd& out)>;

// Places one target as a file without a name in its own folder, named only
// once it is whole: nothing is ever seen at the target but the checked
// content, a crash leaves no work file behind, and the many placements of a
// build of small files do not all create, rename and remove entries of the
// one shared work folder (its lock held them up one after another). A file
// already at the target (a repair, a link planted there), which the naming
// cannot replace, is replaced through the work file <id>.tmp: the content
// is not unpacked twice, and no stat per file asks beforehand. False when
// this cannot be done here (no unnamed files on the file system, no /proc,
// the work folder on another file system): the caller then goes through a
// named work file.
Result<bool> place_unnamed(const PlacementFolders& folders, const BlobTarget& target, std::string_view id,
                           Durability sync, const Fill& fill) {
  std::filesystem::path relative;
  auto parent = placement_folder(target.path, folders, relative);
  if (!parent) return std::unexpected(parent.error());
  UniqueFd out(::openat(parent->get(), ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600));
  if (!out) return false;
  if (auto filled = fill(out); !filled) return std::unexpected(filled.error());
  if (::fchmod(out.get(), target.exec ? 0755 : 0644) != 0) return fail_errno();
  const std::string self = "/proc/self/fd/" + std::to_string(out.get());
  const std::string name_text = relative.filename().native();
  const char* name = name_text.c_str();
  if (::linkat(AT_FDCWD, self.c_str(), parent->get(), name, AT_SYMLINK_FOLLOW) != 0) {
    if (errno != EEXIST || !folders.work_dir) return false;
    const std::string temporary = std::string(id) + ".tmp";
    int linked = ::linkat(AT_FDCWD, self.c_str(), folders.work_dir.get(), temporary.c_str(), AT_SYMLINK_FOLLOW);
    if (linked != 0 && errno == EEXIST) {
      // Left by an interrupted run.
      if (::unlinkat(folders.work_dir.get(), temporary.c_str(), 0) != 0 && errno != ENOENT) return fail_errno();
      linked = ::linkat(AT_FDCWD, self.c_str(), folders.work_dir.get(), temporary.c_str(), AT_SYMLINK_FOLLOW);
    }
    if (linked != 0) return false;
    if (::renameat(folders.work_dir.get(), temporary.c_str(), parent->get(), name) != 0) {
      const int error = errno;
      (void)::unlinkat(folders.work_dir.get(), temporary.c_str(), 0);
      return fail(CoreError::os(error));
    }
  }
  if (sync == Durability::each_file && ::fsync(parent->get()) != 0) return fail_errno();
  return true;
}

// The decoder of in-memory blobs on this thread, kept between blobs.
ZSTD_DCtx* memory_decoder() {
  thread_local std::unique_ptr<ZSTD_DCtx, FreeDCtx> decoder(ZSTD_createDCtx());
  return decoder.get();
}

// Decodes the whole compressed stream `packed` (one or more zstd frames)
// into `out`, which has room for at most its size: the number of bytes
// decoded, or none when `packed` is no whole stream or decodes to more than
// fits.
std::optional<size_t> decode_whole(std::span<const uint8_t> packed, std::span<uint8_t> out) {
  // An empty stream holds no frame, not an empty one.
  ZSTD_DCtx* decoder = memory_decoder();
  if (packed.empty() || decoder == nullptr) return std::nullopt;
  const size_t n = ZSTD_decompressDCtx(decoder, out.data(), out.size(), packed.data(), packed.size());
  if (ZSTD_isError(n)) return std::nullopt;
  return n;
}

}  // namespace

Status unpack_blob(const std::filesystem::path& partial, const std::filesystem::path& temporary,
                   std::string_view blob_id, uint64_t size, bool flush) {
  auto out = create_fresh(temporary);
  if (!out) return std::unexpected(out.error());
  if (auto unpacked = unpack_into(partial, *out, blob_id, size, flush); !unpacked) return unpacked;
  if (const int error = out->close(); error != 0) return fail(CoreError::os(error));
  return {};
}

Status move_into_place(const std::filesystem::path& from, const std::filesystem::path& to,
                       bool exec, const std::filesystem::path& root, Durability sync) {
  std::filesystem::path relative;
  auto parent = placement_folder(to, root, relative);
  if (!parent) return std::unexpected(parent.error());
  {
    UniqueFd file(::open(from.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (!file) return fail_errno();
    if (::fchmod(file.get(), exec ? 0755 : 0644) != 0) return fail_errno();
  }
  if (::renameat(AT_FDCWD, from.c_str(), parent->get(), relative.filename().c_str()) != 0) {
    return fail_errno();
  }
  if (sync == Durability::each_file && ::fsync(parent->get()) != 0) return fail_errno();
  return {};
}

Result<std::string> file_sha256(const std::filesystem::path& path) {
  auto fd = open_plain_file(path);
  if (!fd) return std::unexpected(fd.error());
  return hash_file(*fd);
}

Result<std::string> file_sha256_beneath(const std::filesystem::path& root,
                                        const std::filesystem::path& relative) {
  const UniqueFd folder(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!folder) return fail_errno();
  return file_sha256_at(folder.get(), relative.string());
}

Result<std::string> file_sha256_at(int folder, const std::string& relative) {
  // Never waiting on a pipe or device planted in the file's place.
  auto fd = open_file_beneath_text(folder, relative, O_RDONLY | O_NONBLOCK);
  if (!fd) return fail(CoreError::os(fd.error()));
  auto size = plain_file_size(*fd);
  if (!size) return std::unexpected(size.error());
  return hash_file(*fd, *size);
}

Result<PlacementFolders> PlacementFolders::open(const std::filesystem::path& root,
                                                const std::filesystem::path& work, bool make_work) {
  PlacementFolders folders;
  folders.root = root.lexically_normal();
  folders.work = work;
  // The destination itself is trusted as given: only what lies below it is
  // checked.
  std::error_code error;
  std::filesystem::create_directories(folders.root, error);
  if (error) return fail(CoreError::os(error.value()));
  folders.root_dir = UniqueFd(::open(folders.root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!folders.root_dir) return fail_errno();
  if (make_work) {
    auto opened = open_work_dir(work);
    if (!opened) return std::unexpected(opened.error());
    folders.work_dir = std::move(*opened);
  } else if (!work.empty()) {
    // Without it a file in a target's place is replaced through a named
    // work file, made by its path.
    folders.work_dir = UniqueFd(::open(work.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  }
  return folders;
}

Status unpack_to_targets(const PlacementFolders& folders, const std::filesystem::path& partial,
                         const BlobFetch& blob, Durability sync) {
  const std::filesystem::path temporary = folders.work / (blob.id + ".tmp");
  const bool flush = sync == Durability::each_file;
  const Fill unpack = [&](const UniqueFd& out) { return unpack_into(partial, out, blob.id, blob.size, flush); };
  for (const BlobTarget& target : blob.targets) {
    auto unnamed = place_unnamed(folders, target, blob.id, sync, unpack);
    if (!unnamed) return std::unexpected(unnamed.error());
    if (*unnamed) continue;
    Status placed = unpack_blob(partial, temporary, blob.id, blob.size, flush);
    if (placed) placed = move_into_place(temporary, target.path, target.exec, folders.root, sync);
    if (!placed) {
      (void)remove_file_if_present(temporary);
      return placed;
    }
  }
  if (::unlink(partial.c_str()) != 0) return fail_errno();
  return {};
}

Status unpack_to_targets(const std::filesystem::path& work, const std::filesystem::path& partial,
                         const BlobFetch& blob, const std::filesystem::path& root,
                         Durability sync) {
  auto folders = PlacementFolders::open(root, work, false);
  if (!folders) return std::unexpected(folders.error());
  return unpack_to_targets(*folders, partial, blob, sync);
}

Status unpack_bytes_to_targets(const PlacementFolders& folders, std::span<const uint8_t> packed,
                               const BlobFetch& blob, Durability sync) {
  if (blob.size > kInMemoryBlobLimit) return fail(CoreError::io("a blob too large to unpack in memory", EINVAL));
  // One byte past the size is room enough to see that a stream is too long.
  std::vector<uint8_t>& content = thread_buffer();
  const auto decoded = decode_whole(packed, std::span(content).first(blob.size + 1));
  const std::span<const uint8_t> checked(content.data(), blob.size);
  if (decoded != blob.size || sha256_hex(checked) != blob.id) {
    return fail(CoreError::HashMismatch{blob.id});
  }
  const Fill write = [&](const UniqueFd& out) -> Status {
    if (const int error = write_fully(out.get(), checked.data(), checked.size()); error != 0) {
      return fail(CoreError::os(error));
    }
    if (sync == Durability::each_file && ::fsync(out.get()) != 0) return fail_errno();
    return {};
  };
  const std::filesystem::path temporary = folders.work / (blob.id + ".tmp");
  for (const BlobTarget& target : blob.targets) {
    auto unnamed = place_unnamed(folders, target, blob.id, sync, write);
    if (!unnamed) return std::unexpected(unnamed.error());
    if (*unnamed) continue;
    auto out = create_fresh(temporary);
    Status placed = out ? write(*out) : Status(std::unexpected(out.error()));
    if (placed) {
      if (const int error = out->close(); error != 0) placed = fail(CoreError::os(error));
    }
    if (placed) placed = move_into_place(temporary, target.path, target.exec, folders.root, sync);
    if (!placed) {
      (void)remove_file_if_present(temporary);
      return placed;
    }
  }
  return {};
}

Result<bool> copy_verified(const std::filesystem::path& work, std::string_view sha256, bool exec,
                           const std::filesystem::path& source,
                           const std::filesystem::path& target, const std::filesystem::path& root,
                           Durability sync) {
  if (auto made = make_work_dir(work); !made) return std::unexpected(made.error());
  const std::filesystem::path copy = work / (std::string(sha256) + ".copy");
  const bool flush = sync == Durability::each_file;
  auto cloned = clone_file(source, copy, 0644, CloneMethod::Clone, flush);
  if (!cloned && cloned.error() == EEXIST) {
    // A copy left by an interrupted run makes the exclusive create fail.
    (void)remove_file_if_present(copy);
    cloned = clone_file(source, copy, 0644, CloneMethod::Clone, flush);
  }
  bool good = cloned.has_value();
  if (good) {
    const auto digest = file_sha256(copy);
    good = digest && *digest == sha256;
  }
  if (!good) {
    if (auto removed = remove_file_if_present(copy); !removed) return std::unexpected(removed.error());
    return false;
  }
  if (auto placed = move_into_place(copy, target, exec, root, sync); !placed) {
    return std::unexpected(placed.error());
  }
  return true;
}

Result<bool> copy_verified(const std::filesystem::path& work, const FileEntry& entry,
                           const std::filesystem::path& source,
                           const std::filesystem::path& target, const std::filesystem::path& root,
                           Durability sync) {
  return copy_verified(work, entry.sha256.hex(), entry.exec, source, target, root, sync);
}

Result<bool> link_verified(const FileEntry& entry, int old_version, const std::filesystem::path& from,
                           int staging) {
  const std::filesystem::path to(entry.path);
  const std::string to_name = to.filename().native();
  if (to_name.empty() || to_name == "." || to_name == "..") return false;
  auto source = open_file_beneath(old_version, from, O_RDONLY | O_NONBLOCK);
  if (!source) return false;
  struct stat info {};
  if (::fstat(source->get(), &info) != 0) return false;
  const mode_t mode = entry.exec ? 0755 : 0644;
  if (!S_ISREG(info.st_mode) || info.st_nlink != 1 || (info.st_mode & 07777) != mode ||
      static_cast<uint64_t>(info.st_size) != entry.size) {
    return false;
  }
  auto target_dir = open_dir_beneath(staging, to.parent_path(), true);
  if (!target_dir) return fail(CoreError::os(target_dir.error()));
  // The new name goes to the very file that was opened, and its content is
  // judged through that descriptor: what is kept is exactly what was
  // checked, whatever happened to the old name meanwhile.
  const std::string self = "/proc/self/fd/" + std::to_string(source->get());
  if (::linkat(AT_FDCWD, self.c_str(), target_dir->get(), to_name.c_str(), AT_SYMLINK_FOLLOW) != 0) {
    // No links on this file system, too many of them, or a name in the
    // way: a copy does the job.
    return false;
  }
  const auto digest = hash_file(*source, info.st_size);
  if (digest && *digest == entry.sha256) return true;
  if (::unlinkat(target_dir->get(), to_name.c_str(), 0) != 0 && errno != ENOENT) return fail_errno();
  return false;
}

Result<UniqueFd> open_work_dir(const std::filesystem::path& work) {
  const std::filesystem::path normal = work.lexically_normal();
  std::error_code error;
  std::filesystem::create_directories(normal.parent_path(), error);
  if (error) return fail(CoreError::os(error.value()));
  auto opened = open_dir_beneath(normal.parent_path(), normal.filename(), true);
  if (!opened) return fail(CoreError::os(opened.error()));
  return std::move(*opened);
}

Status make_work_dir(const std::filesystem::path& work) {
  auto opened = open_work_dir(work);
  if (!opened) return std::unexpected(opened.error());
  return {};
}

}  // namespace korvane
