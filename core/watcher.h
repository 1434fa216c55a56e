// The watcher of a running game: one loop thread per game (started through
// `Launcher::spawn_loop`) that renews the game's session file every
// `session_renewal`, moves its heartbeat in state.json every `heartbeat`, and
// closes the session with `Launcher::record_exit` when the process ends.
//
// A watcher holds only a weak reference to the launcher and takes a strong
// one for one step at a time; when the launcher is gone its steps do
// nothing and the exit is not recorded. Dropping the launcher cancels the
// watcher; the game itself is never stopped by it.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "core/runtime.h"
#include "core/watch_loop.h"
#include "proto/records.h"

namespace korvane {

class Launcher;

// The watcher's tunables, taken from the launcher's configuration.
WatchPeriods watch_periods(const Launcher& launcher);

// Runs on the watcher's thread until the process ends or `token` is
// cancelled. `running` is the session's record; the session is counted
// from its `started_at`.
void watch_game(const std::weak_ptr<Launcher>& launcher, const std::string& game,
                const std::filesystem::path& folder, GameProcess& process, const Running& running,
                const WatchPeriods& periods, const CancelToken& token);

// Starts a watcher thread for a game that is already in the running set.
void spawn_watcher(Launcher& launcher, std::string game, std::filesystem::path folder,
                   GameProcess process, Running running);

}  // namespace korvane
