// Verify and repair: every file of an installed build is checked against the
// manifest kept in state.json, and the damaged ones are downloaded again
// straight into the installed version folder, through the work folder
// <install>/repair. A file counts as damaged unless it is a plain file (not a
// link, not a folder, nothing else), reached without passing through a link,
// whose content has the manifest's SHA-256. A link met where the version
// folder or a damaged file's folder should be is removed as a link before the
// repair, so that repaired files land in real folders of the install; so is
// anything else in the way (a file in place of the version folder or of a
// damaged file's folder, a folder in a file's own place), which no repair
// could otherwise replace.
//
// `Launcher::verify` (core/verify.cc) wraps `verify_install` with the game's
// busy mark and lock. Free functions without state; the caller holds the
// game's lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "core/download.h"
#include "core/engine.h"
#include "core/runtime.h"
#include "proto/error.h"
#include "proto/manifest.h"

namespace korvane {

class Launcher;

// The verify command's progress sink: every report becomes a `progress`
// event of the game, without the percent filter of a queued job and without
// touching the launcher's progress map. Reports may come from any thread.
class VerifyProgress final : public ProgressSink {
 public:
  VerifyProgress(Launcher& launcher, std::string game)
      : launcher_(launcher), game_(std::move(game)) {}
  void progress(uint64_t done, uint64_t total) override;

 private:
  Launcher& launcher_;
  const std::string game_;
};

// Whether the file of `entry` under `version` is anything but a plain file
// with the entry's SHA-256. Never follows a link below `version`: a file
// reached only through one is damaged.
bool file_is_damaged(const std::filesystem::path& version, const FileEntry& entry);

// The positions of the damaged files, in manifest order; every file is read
// in full, several at once on threads of their own. Once `token` is
// cancelled no further file is opened, and the answer is incomplete: the
// caller looks at the token before using it.
std::vector<size_t> find_damaged_files(const std::filesystem::path& version,
                                       std::span<const FileEntry> files, const CancelToken& token);

// The entries at `indices` (each in range), in that order.
std::vector<const FileEntry*> files_by_index(std::span<const size_t> indices,
                                             std::span<const FileEntry> files);

// Checks the installed build of `install`, repairs what is damaged and
// answers how many files were. No state.json is CoreError::NotInstalled
// carrying the install folder's path.
Result<uint64_t> verify_install(const Engine& engine, const std::filesystem::path& install,
                                const CancelToken& token, ProgressSink& sink);

}  // namespace korvane
