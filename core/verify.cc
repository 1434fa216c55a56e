// Verify and repair of an installed build.
#include "core/verify.h"

#include <fcntl.h>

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

// Whether the file of `entry` below the version folder open at `version` is
// damaged. Only a plain file reached without any link below the version
// folder can be read: a link in the file's place or in place of one of its
// folders, or a folder in the file's place, fails here and counts as
// damaged.
bool damaged_at(int version, const FileEntry& entry) {
  const auto digest = file_sha256_at(version, entry.path);
  return !digest || *digest != entry.sha256;
}

// The version folder, opened once for every file a thread checks: opening
// it again for each file cost two more system calls per file, and threads
// that all opened the same folder waited on each other in the kernel. The
// folder itself is trusted as given; closed when it cannot be opened (every
// file is damaged then).
UniqueFd open_version(const std::filesystem::path& version) {
  return UniqueFd(::open(version.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
}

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
  const size_t most = std::min<size_t>(std::clamp<size_t>(std::thread::hardware_concurrency(), 1, 8), files.size());
  return std::clamp<size_t>(wanted, 1, std::max<size_t>(most, 1));
}

std::vector<size_t> find_damaged_files(const std::filesystem::path& version,
                                       std::span<const FileEntry> files, const CancelToken& token) {
  const size_t threads = check_threads(files);
  std::vector<char> is_damaged(files.size(), 0);
  std::atomic<size_t> next{0};
  auto check = [&] {
    const UniqueFd folder = open_version(version);
    for (size_t i = next.fetch_add(1); i < files.size() && !token.is_cancelled(); i = next.fetch_add(1)) {
      is_damaged[i] = (!folder || damaged_at(folder.get(), files[i])) ? 1 : 0;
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

  const std::vector<size_t> damaged = find_damaged_files(version, manifest->files, token);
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
