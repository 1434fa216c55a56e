// The layout of an install folder (<library>/<game>: state.json,
// staging.json, staging/<version>, versions/<version>, downloads/, repair/)
// and the small file helpers that the engine, the launcher and play use on
// it. Folder names are pure functions; the removal helpers never follow a
// symbolic link. Nothing here keeps state or takes a lock: callers order the
// use of one install folder themselves (the game's lock, the apply lock).
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "proto/error.h"
#include "proto/records.h"

namespace korvane {

// <library>/<game>, or <library>/<game>_ when the id is a name that Windows
// reserves (con, aux, lpt1...), so installs stay portable between systems.
// The id must have passed `is_valid_game_id`.
std::filesystem::path install_dir(const std::filesystem::path& library, std::string_view game);

// The version as a folder name: every ASCII capital A-Z becomes "^" and its
// lower-case letter, so versions that differ only in case get their own
// folders on a file system that ignores case.
std::string escape_version(std::string_view version);

// <install>/versions/<escaped version>: an installed build's files.
std::filesystem::path version_dir(const std::filesystem::path& install, std::string_view version);

// <install>/staging/<escaped version>: a build being staged.
std::filesystem::path staging_dir(const std::filesystem::path& install, std::string_view version);

// <downloads>/<blob id>.part: the compressed bytes of a blob received so far.
std::filesystem::path partial_path(const std::filesystem::path& downloads,
                                   std::string_view blob_id);

// <install>/state.json: the installed build, none when nothing is installed.
// A file that is not the record is CoreError::BadFile with its full path.
Result<std::optional<GameState>> read_game_state(const std::filesystem::path& install);
// The same file without its build's text (see GameStatePlay).
Result<std::optional<GameStatePlay>> read_game_state_play(const std::filesystem::path& install);
// <install>/staging.json: the build being staged, none when no staging runs.
Result<std::optional<Staged>> read_staged(const std::filesystem::path& install);
// Write the two files atomically (a reader sees the old or the new content).
Status write_game_state(const std::filesystem::path& install, const GameState& state);
Status write_staged(const std::filesystem::path& install, const Staged& staged);
// Rewrites the staging.json that write_staged left for a record with
// complete false as the same record with complete true. The stored file is
// copied piece by piece with only its last member changed: for a build of
// 100,000 files the record holds ~18 MB of manifest text, which read back
// whole doubled the job's memory at its end. A file not in that form is
// read and written again as a record. A missing file is CoreError::Io
// (ENOENT).
Status mark_staging_complete(const std::filesystem::path& install);

// Deletes a file (a link is deleted as a link). An absent file is success;
// any other failure is CoreError::Io.
Status remove_file_if_present(const std::filesystem::path& path);

// Deletes a folder with everything in it, never following a link (a link in
// its place is deleted as a link). An absent folder is success; anything else
// that fails, a plain file in the folder's place included (it stays), is
// CoreError::Io; what was deleted before the failure stays deleted.
Status remove_dir_if_present(const std::filesystem::path& path);

// Creates `folder` with every missing parent. A failure is CoreError::Io
// naming the path it stopped at: a link to nothing or a file where a folder
// belongs (the system says only "File exists"), or the folder that could not
// be made with the system's text.
Status create_folders(const std::filesystem::path& folder);

// Returns the install folder to a state without staging: staging.json, then
// the staging folder, then the downloads folder, stopping at the first
// failure. state.json and versions/ are not touched.
Status clear_staging(const std::filesystem::path& install);

}  // namespace korvane
