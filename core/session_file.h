// The session file of a started game: <data>/sessions/<game>.json, a
// `SessionFile` record that tells the game which service to use, who the
// user is, where the user's picture lies and a ticket the service issued
// for the game. The game finds it through KORVANE_SESSION; its watcher
// rewrites it with a fresh ticket every `session_renewal`.
//
// The file holds a ticket, a secret: it is written with mode 0600 in a
// folder of mode 0700, and its ticket never appears in a log or an error.
// Functions here hold no launcher lock of their own; the start of a game and
// the renewals of its watcher never run at once, so callers need no other
// ordering.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "proto/error.h"

namespace korvane {

class Launcher;

// <data>/sessions/<game>.json, with "_" after a name that Windows reserves
// (con_.json), so the files stay portable. Only builds the path; the id must
// have passed `is_valid_game_id`.
std::filesystem::path session_file_path(const std::filesystem::path& data_dir,
                                        std::string_view game);

// Writes the game's session file with the profile and a fresh ticket from
// the service. When the service cannot be reached the cached profile is
// used, with the ticket of the previous session file when that was written
// for the same user; without a cached profile the answer is
// CoreError::Offline and nothing is written. Any other failure of the
// service is returned and the previous file stays. Answers the file's path.
Result<std::filesystem::path> write_session_file(Launcher& launcher, const std::string& game);

}  // namespace korvane
