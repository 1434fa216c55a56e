// Automatic updates: the queue brought in line with the catalog for every
// installed game, and leftover staging of up-to-date games removed.
#include <algorithm>
#include <mutex>

#include "core/install_dir.h"
#include "core/launcher.h"
#include "proto/manifest.h"

namespace korvane {

void Launcher::schedule_updates() {
  bool grew = false;
  {
    // One hold of the state lock for the whole pass, file reads included;
    // nothing in it waits (game locks are only tried).
    auto state = lock_state();
    // The map is ordered by id bytes already; a copy lets the pass change
    // the state while it walks.
    const Installs installs = state->installs;
    for (const auto& [game, library] : installs) {
      // An id that is no valid folder name is never used in a path.
      if (!is_valid_game_id(game)) continue;
      auto build = latest_build(*state, game);
      if (!build) continue;
      const auto folder = install_dir(library, game);
      auto installed = read_game_state(folder);
      if (!installed || !*installed) continue;
      if ((*installed)->version == build->version) {
        if (state->job && state->job->game == game) continue;
        // Tried again at the next pass when the game's lock is taken, or the
        // apply lock: a switch-over from play or a game's exit holds only
        // that one, and could move a complete staged build into versions/
        // while it is being removed. Only tried, as the state lock is held.
        if (auto permit = game_lock(game)->try_acquire()) {
          std::unique_lock apply(apply_lock(), std::try_to_lock);
          if (apply.owns_lock()) (void)clear_staging(folder);
        }
        continue;
      }
      if (!state->settings.auto_update) continue;
      if (auto mark = state->unverified.find(game);
          mark != state->unverified.end() && mark->second == build->version) {
        continue;
      }
      if (std::find(state->queue.begin(), state->queue.end(), game) != state->queue.end()) continue;
      state->queue.push_back(game);
      grew = true;
    }
  }
  if (grew) {
    emit(LauncherEvent::Queue{});
    worker_wake().notify();
  }
}

}  // namespace korvane
