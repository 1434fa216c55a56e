#include "core/status_files.h"

#include <linux/magic.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <set>
#include <utility>

#include "core/install_dir.h"
#include "platform/memory.h"
#include "proto/hash.h"
#include "proto/json_file.h"
#include "proto/manifest.h"

namespace korvane {
namespace {

// A file list this long leaves megabytes on the heap once parsed.
constexpr size_t kLargeFileList = 10000;

std::chrono::system_clock::time_point time_of(const timespec& time) {
  return std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
      std::chrono::seconds(time.tv_sec) + std::chrono::nanoseconds(time.tv_nsec)));
}

bool same_time(const timespec& a, const timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

// Whether every change to the folder's entries goes through this kernel and
// so reports its event: local file systems it writes itself. Not so for
// network and FUSE file systems (another computer or a daemon may change
// the files) nor for overlays (their lower layer may change beneath them).
bool changes_are_reported(const struct statfs& info) {
  switch (static_cast<uint32_t>(info.f_type)) {
    case EXT4_SUPER_MAGIC:  // also ext2 and ext3
    case XFS_SUPER_MAGIC:
    case BTRFS_SUPER_MAGIC:
    case F2FS_SUPER_MAGIC:
    case TMPFS_MAGIC:
    case MSDOS_SUPER_MAGIC:  // vfat
    case EXFAT_SUPER_MAGIC:
      return true;
    default:
      return false;
  }
}

// What happens to the folder's own entries (state.json, staging.json and
// their temporaries) and to the folder itself; not what happens in its
// subfolders.
constexpr uint32_t kFolderEvents = IN_CREATE | IN_DELETE | IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE |
                                   IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF |
                                   IN_DONT_FOLLOW | IN_ONLYDIR;

}  // namespace

StatusFiles::StatusFiles(bool watch) : watching_(watch) {}

StatusFiles::~StatusFiles() {
  if (events_ >= 0) ::close(events_);
}

bool StatusFiles::Stamp::operator==(const Stamp& other) const {
  return device == other.device && inode == other.inode && size == other.size &&
         same_time(modified, other.modified) && same_time(changed, other.changed);
}

template <typename Summary, typename Summarize>
Result<std::optional<Summary>> StatusFiles::refresh(const std::filesystem::path& path,
                                                    std::optional<Kept<Summary>>& kept,
                                                    const Summarize& summarize) {
  // The clock first: a change time at least kSettled before it is older
  // than any write that may follow the stat.
  const auto checked_at = std::chrono::system_clock::now();
  struct stat info {};
  const bool stated = ::stat(path.c_str(), &info) == 0;
  const Stamp stamp{info.st_dev, info.st_ino, info.st_size, info.st_mtim, info.st_ctim};
  if (!stated) {
    // Missing or unreachable: the read below answers exactly as it would.
    kept.reset();
  } else if (kept && kept->settled && kept->stamp == stamp) {
    return kept->summary;
  }
  // Read after the stat: should the file change in between, the bytes are
  // newer than the stamp kept with them, and the next call reads again.
  auto bytes = read_file_bytes(path);
  if (!bytes || !*bytes) {
    kept.reset();
    if (!bytes) return fail(std::move(bytes.error()));
    return std::optional<Summary>{};
  }
  std::string digest = sha256_hex(**bytes);
  if (!kept || kept->digest != digest) {
    kept.reset();
    Result<Summary> summary = summarize(**bytes);
    if (!summary) return fail(std::move(summary.error()));
    if (!stated) return std::optional<Summary>(std::move(*summary));
    kept.emplace();
    kept->summary = std::move(*summary);
  }
  kept->stamp = stamp;
  kept->settled = time_of(info.st_ctim) + kSettled <= checked_at;
  kept->digest = std::move(digest);
  return kept->summary;
}

Result<InstallFiles> StatusFiles::read_files(Folder& folder) {
  const std::filesystem::path& install = folder.install;
  const std::filesystem::path state_path = install / "state.json";
  auto state = refresh(state_path, folder.state, [&](std::string_view bytes) -> Result<Installed> {
    auto record = json::from_json<GameState>(bytes);
    if (!record) return fail(CoreError::BadFile{state_path, record.error().text()});
    Installed installed;
    uint64_t size = 0;
    size_t files = 0;
    {
      auto manifest = parse_installed_manifest(record->build.manifest);
      if (!manifest) {
        installed.manifest_error = std::move(manifest.error());
        return installed;
      }
      size = manifest->total_size();
      files = manifest->files.size();
    }
    if (files >= kLargeFileList) return_freed_memory();
    installed.game = InstalledGame{
        .version = record->version,
        .size = size,
        .installed_at = record->installed_at,
        .playtime = record->playtime,
        .last_played = record->last_played,
        .folder = version_dir(install, record->version),
        .notes = std::move(record->build.notes),
    };
    return installed;
  });
  if (!state) return fail(std::move(state.error()));

  const std::filesystem::path staging_path = install / "staging.json";
  auto ready = refresh(staging_path, folder.staging,
                       [&](std::string_view bytes) -> Result<std::optional<std::string>> {
                         auto record = json::from_json<Staged>(bytes);
                         if (!record) return fail(CoreError::BadFile{staging_path, record.error().text()});
                         if (!record->complete) return std::optional<std::string>{};
                         return std::optional<std::string>(std::move(record->version));
                       });
  if (!ready) return fail(std::move(ready.error()));

  InstallFiles files;
  if (*ready) files.ready = std::move(**ready);
  if (*state) {
    if ((*state)->manifest_error) return fail(*(*state)->manifest_error);
    files.installed = (*state)->game;
  }
  return files;
}

void StatusFiles::collect_events() {
  if (events_ < 0) return;
  alignas(inotify_event) char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(events_, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // EAGAIN: nothing more
    for (ssize_t at = 0; at < n;) {
      const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
      at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      for (auto& [game, folder] : folders_) {
        // Events were dropped: nothing is known of any folder.
        if (event->mask & IN_Q_OVERFLOW) folder.changed = true;
        if (folder.watch != event->wd) continue;
        folder.changed = true;
        // The folder went (or its file system): the kernel dropped the watch.
        if (event->mask & IN_IGNORED) folder.watch = -1;
      }
    }
  }
}

void StatusFiles::check_library(const std::filesystem::path& library) {
  struct stat info {};
  const bool found = ::stat(library.c_str(), &info) == 0;
  auto seen = libraries_.find(library.native());
  if (found && seen != libraries_.end() && seen->second == std::pair{info.st_dev, info.st_ino}) return;
  // The library's path leads somewhere else now: the watches of its folders
  // may be on folders that are not under it any more.
  for (auto& [game, folder] : folders_) {
    if (folder.library.native() != library.native()) continue;
    unwatch(folder);
    folder.unwatchable = false;
  }
  if (found) {
    libraries_[library.native()] = {info.st_dev, info.st_ino};
  } else if (seen != libraries_.end()) {
    libraries_.erase(seen);
  }
}

void StatusFiles::watch(Folder& folder) {
  if (events_ < 0 || folder.watch >= 0 || folder.unwatchable) return;
  // Asked once per folder: on a network file system the question itself
  // goes to the server. A folder that is not there yet is asked again.
  struct statfs info {};
  if (::statfs(folder.install.c_str(), &info) != 0) return;
  if (!changes_are_reported(info)) {
    folder.unwatchable = true;
    return;
  }
  // Added before the files are read, so that no change after the reading
  // goes unreported. A link in the folder's place is not watched.
  folder.watch = ::inotify_add_watch(events_, folder.install.c_str(), kFolderEvents);
  // Not there yet, or out of watches, it is tried again; a link it stays.
  if (folder.watch < 0 && errno == ENOTDIR) folder.unwatchable = true;
  folder.changed = true;
}

void StatusFiles::unwatch(Folder& folder) {
  if (folder.watch >= 0) {
    // Another folder on the same directory shares the watch; it learns of
    // the removal by the event that follows, and watches again.
    ::inotify_rm_watch(events_, folder.watch);
    folder.watch = -1;
  }
  folder.changed = true;
}

Result<std::vector<std::shared_ptr<const InstallFiles>>> StatusFiles::read(std::span<const Request> folders) {
  std::lock_guard lock(mutex_);
  // Made at the first call: a launcher that is never asked watches nothing.
  // Without one (the system's limit reached) every folder is stat'ed.
  if (watching_ && events_ < 0 && !folders.empty()) {
    watching_ = false;
    events_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  }
  // Every event so far first: a change after this is reported next time.
  collect_events();
  if (events_ >= 0) {
    const std::filesystem::path* checked = nullptr;  // mostly one library for all
    for (const Request& request : folders) {
      if (checked && checked->native() == request.library.native()) continue;
      check_library(request.library);
      checked = &request.library;
    }
  }
  std::vector<std::shared_ptr<const InstallFiles>> all;
  all.reserve(folders.size());
  for (const Request& request : folders) {
    Folder& folder = folders_[request.game];
    if (folder.library.native() != request.library.native() || folder.install.empty()) {
      unwatch(folder);
      folder = Folder{};
      folder.library = request.library;
      folder.install = install_dir(request.library, request.game);
    }
    watch(folder);
    if (!folder.changed && folder.files) {
      all.push_back(folder.files);
      continue;
    }
    // Watched, the next event says when to read again; else every call looks.
    folder.changed = folder.watch < 0;
    auto files = read_files(folder);
    if (!files) {
      folder.files.reset();
      folder.changed = true;
      return fail(std::move(files.error()));
    }
    if (!folder.files || *folder.files != *files) {
      folder.files = std::make_shared<const InstallFiles>(std::move(*files));
    }
    all.push_back(folder.files);
  }
  return all;
}

void StatusFiles::keep_only(std::span<const std::string> games) {
  std::lock_guard lock(mutex_);
  for (auto it = folders_.begin(); it != folders_.end();) {
    if (std::binary_search(games.begin(), games.end(), it->first)) {
      ++it;
    } else {
      unwatch(it->second);
      it = folders_.erase(it);
    }
  }
}

}  // namespace korvane
