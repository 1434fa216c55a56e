// Verify and repair of an installed build.
#include "core/verify.h"

#include <algorithm>
#include <atomic>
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

// Checks files one after another, keeping the folder of the last one open:
// a build's files come sorted by path, so most share their folder with the
// one before. Walking down to every file's folder again cost three more
// opens and closes per file, and threads that all opened the same few
// folders waited on each other in the kernel.
class FolderChecker {
 public:
  explicit FolderChecker(const std::filesystem::path& version) : version_(version) {}

  bool is_damaged(const FileEntry& entry) {
    const std::string_view path = entry.path;
    const size_t slash = path.rfind('/');
    const bool top = slash == std::string_view::npos;
    const std::string_view folder = top ? std::string_view() : path.substr(0, slash);
    const std::string name(top ? path : path.substr(slash + 1));
    if (!opened_ || folder != folder_) {
      folder_ = folder;
      opened_ = true;
      // A folder that cannot be reached makes every file in it damaged.
      auto fd = open_dir_beneath(version_, std::filesystem::path(folder_), false);
      fd_ = fd ? std::move(*fd) : UniqueFd();
    }
    if (!fd_) return true;
    // Only a plain file reached without any link below the version folder
    // can be read: a link in the file's place or in place of one of its
    // folders, or a folder in the file's place, fails here and counts as
    // damaged.
    const auto digest = file_sha256_at(fd_.get(), name);
    return !digest || *digest != entry.sha256;
  }

 private:
  const std::filesystem::path& version_;
  bool opened_ = false;
  std::string folder_;
  UniqueFd fd_;
};

}  // namespace

bool file_is_damaged(const std::filesystem::path& version, const FileEntry& entry) {
  return FolderChecker(version).is_damaged(entry);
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
  const size_t most = std::min<size_t>(std::clamp<size_t>(std::thread::hardware_concurrency(), 1, 8), files.size());
  return std::clamp<size_t>(wanted, 1, std::max<size_t>(most, 1));
}

std::vector<size_t> find_damaged_files(const std::filesystem::path& version,
                                       std::span<const FileEntry> files) {
  const size_t threads = check_threads(files);
  // Each thread takes runs of files in manifest order, which mostly share
  // their folder, but short enough to share the work out evenly.
  const size_t run = std::clamp<size_t>(files.size() / (threads * 16), 1, 64);
  std::vector<char> is_damaged(files.size(), 0);
  std::atomic<size_t> next{0};
  auto check = [&] {
    FolderChecker checker(version);
    for (size_t from = next.fetch_add(run); from < files.size(); from = next.fetch_add(run)) {
      for (size_t i = from; i < std::min(from + run, files.size()); ++i) {
        is_damaged[i] = checker.is_damaged(files[i]) ? 1 : 0;
      }
    }
  };
  {
    std::vector<std::jthread> helpers;
    for (size_t t = 1; t < threads; ++t) helpers.emplace_back(check);
    check();
  }
  std::vector<size_t> damaged;
  for (size_t i = 0; i < files.size(); ++i) {
    if (is_damaged[i]) damaged.push_back(i);
  }
  return damaged;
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
  auto manifest = parse_installed_manifest((*state)->build.manifest);
  if (!manifest) return fail(std::move(manifest.error()));
  // The version becomes a path part only when the validated manifest names
  // the same one.
  if (manifest->version != (*state)->version) {
    return fail(CoreError::BadFile{"state.json", "the version does not match the build's manifest"});
  }
  const std::filesystem::path version = version_dir(install, (*state)->version);
  // The version folder is the root below which nothing is followed; a link
  // planted in its own place goes first (as a link), so that no file is read
  // or repaired through it: the files are then missing and downloaded into a
  // real folder. So does a file in its place, into which nothing could be
  // repaired.
  if (const int error =
          make_room_beneath(install, version.lexically_relative(install), Room::folder);
      error != 0) {
    return fail(CoreError::os(error));
  }

  const std::vector<size_t> damaged = find_damaged_files(version, manifest->files);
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
  // Nothing else holds this token: it only lets the first failing blob
  // stop the others.
  const CancelToken token;
  return verify_install(engine(), *install, token, sink);
}

}  // namespace korvane
