// StatusFiles: what the game status view keeps of each install folder's two
// state files between calls, so that while nothing changed a status costs
// next to nothing instead of reading and parsing state.json (for a large
// build, megabytes of manifest text) every time the page asks.
//
// How a change is noticed:
// - Each install folder is watched (inotify) where that is reliable: a
//   folder of its own (no link) on a local file system of the kind the
//   kernel itself writes, so that every change by any process on this
//   computer reports an event. Events are collected before any file is
//   read; a folder without events since its files were read is answered
//   from memory. The library folder's identity is checked at each call too
//   (one stat), so a library renamed or replaced above the folders is seen.
// - Elsewhere (a network or FUSE file system, an overlay, a folder that
//   does not exist yet, no watch to be had) each file is stat(2)ed at each
//   call. Its summary is kept with the identity it had when read (device,
//   inode, size, modification and change time) and the SHA-256 of its
//   bytes, and taken unread only when the change time lay at least
//   kSettled before the check that recorded it: a later write, replacing
//   the file or writing into it, then carries a later change time, also on
//   file systems that keep times in steps of a clock tick or of two seconds.
// Either way a file that did change is read again, and parsed again only
// when its bytes differ. Nothing is kept of a file that could not be read
// or parsed: its error comes back every time exactly as a plain read gives
// it.
//
// Owned by the launcher. Any thread: one mutex, held while the files are
// read; no other lock is taken under it.
#pragma once

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "proto/error.h"
#include "proto/records.h"

namespace korvane {

// What a status shows of an install folder's files.
struct InstallFiles {
  std::optional<InstalledGame> installed;  // from state.json
  std::optional<std::string> ready;        // the version of a complete staging.json

  bool operator==(const InstallFiles&) const = default;
};

class StatusFiles {
 public:
  // How long before a check a file's last change must lie for the file to
  // be trusted unread from then on, where the folder is not watched.
  static constexpr std::chrono::seconds kSettled{2};

  // `watch` false leaves every folder unwatched (stat at each call).
  explicit StatusFiles(bool watch = true);
  ~StatusFiles();
  StatusFiles(const StatusFiles&) = delete;
  StatusFiles& operator=(const StatusFiles&) = delete;

  // One install folder: the game (a valid game id) and the library it was
  // installed into.
  struct Request {
    std::string game;
    std::filesystem::path library;
  };

  // The files of each game's install folder, in the order given: of each,
  // state.json, then staging.json, then the installed manifest. The first
  // error, in that order, is the answer. While a folder's files show the
  // same, its answer is the same object.
  Result<std::vector<std::shared_ptr<const InstallFiles>>> read(std::span<const Request> folders);

  // Drops what is kept of every game not in `games` (ascending).
  void keep_only(std::span<const std::string> games);

 private:
  // A file as stat(2) saw it.
  struct Stamp {
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    timespec modified{};
    timespec changed{};
    bool operator==(const Stamp& other) const;
  };
  // A file's summary with what it was made from.
  template <typename Summary>
  struct Kept {
    Stamp stamp;
    bool settled = false;
    std::string digest;  // SHA-256 of the bytes
    Summary summary;
  };
  // state.json summed up. A manifest that no longer parses is an error the
  // status reports after staging.json was read.
  struct Installed {
    std::optional<InstalledGame> game;
    std::optional<CoreError> manifest_error;
  };
  struct Folder {
    std::filesystem::path library;
    std::filesystem::path install;
    int watch = -1;       // the inotify watch, -1 for none
    bool unwatchable = false;  // on a file system whose changes may go unreported
    bool changed = true;  // an event (or no watch) since `files` was read
    std::shared_ptr<const InstallFiles> files;
    std::optional<Kept<Installed>> state;
    std::optional<Kept<std::optional<std::string>>> staging;
  };

  template <typename Summary, typename Summarize>
  static Result<std::optional<Summary>> refresh(const std::filesystem::path& path,
                                                std::optional<Kept<Summary>>& kept,
                                                const Summarize& summarize);
  static Result<InstallFiles> read_files(Folder& folder);
  void collect_events();
  void check_library(const std::filesystem::path& library);
  void watch(Folder& folder);
  void unwatch(Folder& folder);

  std::mutex mutex_;
  bool watching_;    // to watch, once there is a folder
  int events_ = -1;  // the inotify descriptor, -1 while folders are not watched
  std::map<std::string, Folder> folders_;
  std::map<std::string, std::pair<dev_t, ino_t>> libraries_;  // each library's folder as last seen
};

}  // namespace korvane
