// apply_staged: switches an install folder over to the complete build that
// an install job left in its staging folder: the staged version folder moves
// into versions/, state.json is rewritten for it (keeping the play record),
// and the staging and every other version folder are removed. Each step
// leaves a state from which the next call finishes the job, and state.json
// never names a version whose folder is missing: the rename is made durable
// before state.json is written, and older folders go only after that.
//
// The file operations go through a FilePort so that tests can make any one of
// them fail, or stop the process there. No lock is taken here: the caller
// holds the apply lock and has checked that the game is not running.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "proto/error.h"
#include "proto/records.h"

namespace korvane {

// The file operations of the switch-over. The default methods are the real
// ones; a test overrides them to inject failures. Stateless; any thread.
class FilePort {
 public:
  virtual ~FilePort() = default;
  virtual Status remove_file(const std::filesystem::path& path);  // remove_file_if_present
  virtual Status remove_dir(const std::filesystem::path& path);   // remove_dir_if_present
  virtual Status create_dirs(const std::filesystem::path& path);
  // Renames and flushes the folders of both names, so the move survives a
  // crash before anything that follows it.
  virtual Status rename_durably(const std::filesystem::path& from, const std::filesystem::path& to);
  virtual Status write_game_state(const std::filesystem::path& install, const GameState& state);
};

// The real file operations.
FilePort& system_files();

// Applies the staged build of `install`, recording `now` as its install time.
// Answers the version applied, or none when there is nothing to apply
// (no staging.json, an incomplete one, or staged files that are gone, which
// are then cleared).
Result<std::optional<std::string>> apply_staged(const std::filesystem::path& install, int64_t now,
                                                FilePort& files = system_files());

}  // namespace korvane
