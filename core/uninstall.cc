// Uninstall: a game's downloads stopped, its install folder removed and the
// game forgotten by the launcher.
#include <algorithm>

#include "core/install_dir.h"
#include "core/launcher.h"
#include "proto/json_file.h"

namespace korvane {

Status Launcher::uninstall(const std::string& game) {
  const auto install = game_dir(game);
  if (!install) return fail(CoreError::NotInstalled{game});
  // The busy mark before the wait for the lock: while a cancelled job winds
  // down, the game can be neither started nor verified nor removed twice.
  auto busy = mark_busy(game);
  if (!busy) return fail(std::move(busy.error()));

  {
    auto state = lock_state();
    std::erase(state->queue, game);
    if (state->job && state->job->game == game) state->job->token.cancel();
  }

  GamePermit permit = game_lock(game)->acquire();
  // Links inside the folder are removed as links; what they point to stays.
  if (auto removed = remove_dir_if_present(*install); !removed) return removed;

  {
    auto state = lock_state();
    state->installs.erase(game);
    state->unverified.erase(game);
    // Written under the lock, so that no other change of the map comes
    // between the removal and the file.
    if (auto written = write_json_file(data_file(config().data_dir, "installs.json"),
                                       state->installs);
        !written) {
      return written;
    }
  }
  emit(LauncherEvent::Uninstalled{game});
  emit(LauncherEvent::Queue{});
  return {};
}

}  // namespace korvane
