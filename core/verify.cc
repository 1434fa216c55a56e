// Verify and repair of an installed build.
#include "core/verify.h"

#include <fcntl.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "core/install_dir.h"
#include "core/launcher.h"
#include "core/unpack.h"
#include "platform/safe_fs.h"

namespace korvane {

void VerifyProgress::progress(uint64_t done, uint64_t total) {
  launcher_.emit(LauncherEvent::Progress{game_, done, total});
}

namespace {

// Whether the file of `entry` below the version folder open at `version` is
// damaged. Only a plain file reached without any link below the version
// folder can be read: a link in the file's place or in place of one of its
// folders, or a folder in the file's place, fails here and counts as
// damaged.
bool damaged_at(int version, const FileEntry& entry) {
  const auto digest = file_sha256_at(version, entry.path);
  return !digest || *digest != entry.sha256;
}

// One check thread's way to the files below the version folder open at
// `version`: the folder of the last file stays open, and the next file in
// the same folder (as files listed in order mostly are) is opened in it by
// its name alone, instead of the kernel walking the whole path again. The
// folder is reached as the file would be, without passing through a link;
// one that cannot be reached leaves its files damaged.
class FolderWalk {
 public:
  explicit FolderWalk(int version) : version_(version) {}

  bool damaged(const FileEntry& entry) {
    const std::string_view path = entry.path;
    const size_t slash = path.rfind('/');
    if (slash == std::string_view::npos) return damaged_at(version_, entry);
    const std::string_view folder = path.substr(0, slash);
    if (!walked_ || folder != folder_name_) {
      walked_ = true;
      folder_name_.assign(folder);
      auto opened = open_dir_beneath(version_, std::filesystem::path(folder_name_), false);
      folder_ = opened ? std::move(*opened) : UniqueFd();
    }
    if (!folder_) return true;
    name_.assign(path.substr(slash + 1));
    const auto digest = file_sha256_at(folder_.get(), name_);
    return !digest || *digest != entry.sha256;
  }

 private:
  const int version_;
  bool walked_ = false;  // folder_name_ names the folder tried last
  std::string folder_name_;
  UniqueFd folder_;
  std::string name_;
};

// The version folder, opened once for every file a thread checks: opening
// it again for each file cost two more system calls per file, and threads
// that all opened the same folder waited on each other in the kernel. The
// folder itself is trusted as given; closed when it cannot be opened (every
// file is damaged then).
UniqueFd open_version(const std::filesystem::path& version) {
  return UniqueFd(::open(version.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
}

// The positions of the damaged files among `files`, each thread checking
// below the folder that `open` gives it (closed: every file is damaged).
template <typename OpenFolder>
std::vector<size_t> damaged_files(std::span<const FileEntry> files, const CancelToken& token,
                                  const OpenFolder& open) {
  const size_t threads = check_threads(files);
  std::vector<char> is_damaged(files.size(), 0);
  std::atomic<size_t> next{0};
  auto check = [&] {
    const UniqueFd folder = open();
    FolderWalk walk(folder.get());
    for (size_t i = next.fetch_add(1); i < files.size() && !token.is_cancelled(); i = next.fetch_add(1)) {
      is_damaged[i] = (!folder || walk.damaged(files[i])) ? 1 : 0;
    }
  };
  if (threads == 1) {
    check();
  } else {
    // Each on a thread of its own with a descriptor table of its own (the
    // calling thread belongs to the blocking pool and keeps the shared one).
    std::vector<std::jthread> helpers;
    for (size_t t = 0; t < threads; ++t) {
      helpers.emplace_back([&] {
        (void)use_own_descriptor_table();
        check();
      });
    }
  }
  std::vector<size_t> damaged;
  for (size_t i = 0; i < files.size(); ++i) {
    if (is_damaged[i]) damaged.push_back(i);
  }
  return damaged;
}

// At most one check thread per processor, and never more than 8.
size_t most_check_threads() { return std::clamp<size_t>(std::thread::hardware_concurrency(), 1, 8); }

// Checks the files of a manifest while its text is still being read: each
// file as soon as it has been read, by threads started with the list. The
// answer counts only once the manifest is known to be valid (`finish`); a
// refused one stops the threads and nothing found is used. The version
// folder is reached beneath the install folder without passing through a
// link, since nothing of the manifest has been validated yet: a link or a
// file in its place leaves every file damaged, as it is once removed.
class CheckWhileReading final : public FileListListener {
 public:
  CheckWhileReading(const std::filesystem::path& install, const std::filesystem::path& version,
                    const CancelToken& token)
      : install_(install), version_(version.lexically_relative(install)), token_(token) {}
  ~CheckWhileReading() override { stop(); }

  void start(const FileEntry* entries, size_t room) override {
    // Only a list long enough to keep every thread busy: a short one is
    // checked once read, on as many threads as its sizes call for.
    const size_t threads = most_check_threads();
    if (room < threads * kBatch * 8) return;
    entries_ = entries;
    damaged_.assign(room, 0);
    for (size_t t = 0; t < threads; ++t) {
      threads_.emplace_back([this] {
        (void)use_own_descriptor_table();
        check();
      });
    }
  }

  void read(size_t count) override {
    if (entries_ != nullptr && count % kBatch == 0) publish(count, false);
  }

  void stop() override {
    stopped_.store(true, std::memory_order_relaxed);
    publish(published_.load(std::memory_order_relaxed), true);
    threads_.clear();
  }

  // The positions of the damaged files of the valid manifest's `files`,
  // in manifest order, once every one has been checked; incomplete when the
  // token was cancelled (the caller looks at it).
  std::vector<size_t> finish(std::span<const FileEntry> files) {
    if (entries_ == nullptr) return damaged_files(files, token_, [this] { return open_folder(); });
    publish(files.size(), true);
    threads_.clear();
    std::vector<size_t> damaged;
    for (size_t i = 0; i < files.size(); ++i) {
      if (damaged_[i]) damaged.push_back(i);
    }
    return damaged;
  }

 private:
  // Files read are handed to the threads in batches of this many.
  static constexpr size_t kBatch = 64;

  void publish(size_t count, bool ended) {
    {
      const std::lock_guard lock(mutex_);
      published_.store(count, std::memory_order_release);
      if (ended) ended_ = true;
    }
    more_.notify_all();
  }

  // Waits until entry `i` has been read; false when it never will be, or
  // the check is to stop.
  bool wait_for(size_t i) {
    if (i < published_.load(std::memory_order_acquire)) return true;
    std::unique_lock lock(mutex_);
    more_.wait(lock, [&] { return i < published_.load(std::memory_order_acquire) || ended_; });
    return i < published_.load(std::memory_order_acquire);
  }

  UniqueFd open_folder() const {
    auto folder = open_dir_beneath(install_, version_, false);
    return folder ? std::move(*folder) : UniqueFd();
  }

  void check() {
    const UniqueFd folder = open_folder();
    FolderWalk walk(folder.get());
    for (size_t i = next_.fetch_add(1); wait_for(i); i = next_.fetch_add(1)) {
      if (token_.is_cancelled() || stopped_.load(std::memory_order_relaxed)) return;
      damaged_[i] = (!folder || walk.damaged(entries_[i])) ? 1 : 0;
    }
  }

  const std::filesystem::path install_;
  const std::filesystem::path version_;
  const CancelToken& token_;
  const FileEntry* entries_ = nullptr;
  std::vector<char> damaged_;
  std::atomic<size_t> next_{0};
  std::atomic<size_t> published_{0};
  std::atomic<bool> stopped_{false};
  std::mutex mutex_;
  std::condition_variable more_;
  bool ended_ = false;  // under mutex_
  std::vector<std::jthread> threads_;
};

}  // namespace

bool file_is_damaged(const std::filesystem::path& version, const FileEntry& entry) {
  const UniqueFd folder = open_version(version);
  return !folder || damaged_at(folder.get(), entry);
}

size_t check_threads(std::span<const FileEntry> files) {
  // Each check only reads its own file, so several run at once: for builds
  // of many small files the time goes to opening and walking, not hashing,
  // and one thread leaves the disk idle between its system calls; a build of
  // a few large files is hashed file by file in parallel.
  constexpr size_t kFilesPerThread = 64;
  constexpr uint64_t kBytesPerThread = uint64_t{64} << 20;
  uint64_t bytes = 0;
  for (const FileEntry& entry : files) bytes += entry.size;
  const size_t wanted = std::max<size_t>(files.size() / kFilesPerThread,
                                         static_cast<size_t>(std::min<uint64_t>(bytes / kBytesPerThread, 8)));
  const size_t most = std::min<size_t>(most_check_threads(), files.size());
  return std::clamp<size_t>(wanted, 1, std::max<size_t>(most, 1));
}

std::vector<size_t> find_damaged_files(const std::filesystem::path& version,
                                       std::span<const FileEntry> files, const CancelToken& token) {
  return damaged_files(files, token, [&] { return open_version(version); });
}

std::vector<const FileEntry*> files_by_index(std::span<const size_t> indices,
                                             std::span<const FileEntry> files) {
  std::vector<const FileEntry*> chosen;
  chosen.reserve(indices.size());
  for (const size_t i : indices) chosen.push_back(&files[i]);
  return chosen;
}

Result<uint64_t> verify_install(const Engine& engine, const std::filesystem::path& install,
                                const CancelToken& token, ProgressSink& sink) {
  auto state = read_game_state(install);
  if (!state) return fail(std::move(state.error()));
  if (!*state) return fail(CoreError::NotInstalled{path_text(install)});
  const std::filesystem::path version = version_dir(install, (*state)->version);
  // The files are checked while the manifest is still being read; what
  // that found is used only once the manifest turned out valid, and the
  // folders are changed only after that.
  CheckWhileReading checks(install, version, token);
  auto manifest = parse_installed_manifest((*state)->build.manifest, &checks);
  if (!manifest) return fail(std::move(manifest.error()));
  const std::vector<size_t> damaged = checks.finish(manifest->files);
  // The version becomes a path part only when the validated manifest names
  // the same one.
  if (manifest->version != (*state)->version) {
    return fail(CoreError::BadFile{"state.json", "the version does not match the build's manifest"});
  }
  // The version folder is the root below which nothing is followed; a link
  // planted in its own place goes (as a link) before anything is repaired,
  // so that no file is repaired through it: the files were missing, and
  // are downloaded into a real folder. So does a file in its place, into
  // which nothing could be repaired.
  if (const int error =
          make_room_beneath(install, version.lexically_relative(install), Room::folder);
      error != 0) {
    return fail(CoreError::os(error));
  }
  if (token.is_cancelled()) return fail(CoreError::Cancelled{});
  const std::vector<const FileEntry*> repairs = files_by_index(damaged, manifest->files);
  // Likewise what stands in a damaged file's way: a link or a file in place
  // of one of its folders, a folder or a link in its own place. The repaired
  // file could not be renamed onto a folder, nor placed through a file, so
  // every later repair would fail the same way; and what a link points to
  // stays as it is.
  for (const FileEntry* entry : repairs) {
    if (const int error = make_room_beneath(version, entry->path, Room::file); error != 0) {
      return fail(CoreError::os(error));
    }
  }

  const std::filesystem::path repair = install / "repair";
  if (auto fetched = download_blobs(engine, repairs, version, repair, sink, token); !fetched) {
    return fail(std::move(fetched.error()));
  }
  if (auto removed = remove_dir_if_present(repair); !removed) return fail(std::move(removed.error()));
  return damaged.size();
}

Result<uint64_t> Launcher::verify(const std::string& game, ProgressSink& sink) {
  const auto install = game_dir(game);
  if (!install) return fail(CoreError::NotInstalled{game});
  // Declared in this order so that they are released in the reverse one:
  // the token, the game's lock, then the busy mark.
  auto busy = mark_busy(game);
  if (!busy) return fail(std::move(busy.error()));
  GamePermit permit = game_lock(game)->acquire();
  // It lets the first failing blob stop the others, and the program's end
  // stop the whole check.
  const CancelToken token = closing_.child();
  return verify_install(engine(), *install, token, sink);
}

}  // namespace korvane
