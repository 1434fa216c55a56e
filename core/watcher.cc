#include "core/watcher.h"

#include "core/install_dir.h"
#include "core/launcher.h"
#include "core/process_check.h"
#include "core/session_file.h"
#include "proto/manifest.h"
#include "proto/time.h"

namespace korvane {

WatchPeriods watch_periods(const Launcher& launcher) {
  const auto& config = launcher.config();
  return {config.session_renewal, config.heartbeat, config.exit_poll};
}

void watch_game(const std::weak_ptr<Launcher>& launcher, const std::string& game,
                const std::filesystem::path& folder, GameProcess& process, const Running& running,
                const WatchPeriods& periods, const CancelToken& token) {
  // Errors of the steps are dropped: the next period tries again.
  WatchSteps steps;
  steps.renew = [&] {
    if (auto strong = launcher.lock()) (void)write_session_file(*strong, game);
  };
  steps.heartbeat = [&] {
    if (auto strong = launcher.lock()) (void)Launcher::record_heartbeat(folder, unix_now());
  };
  if (watch_process(process, periods, steps, token) != WatchEnd::exited) return;
  if (auto strong = launcher.lock()) (void)strong->record_exit(game, folder, running, unix_now());
}

void spawn_watcher(Launcher& launcher, std::string game, std::filesystem::path folder,
                   GameProcess process, Running running) {
  // The loop body is copyable; the process handle is not.
  auto owned = std::make_shared<GameProcess>(std::move(process));
  launcher.spawn_loop([game = std::move(game), folder = std::move(folder), owned, running,
                       periods = watch_periods(launcher)](std::weak_ptr<Launcher> weak,
                                                          CancelToken token) {
    watch_game(weak, game, folder, *owned, running, periods, token);
  });
}

void Launcher::adopt_running_games() {
  // A copy: the state lock is not held while state.json files are read.
  const Installs installs = lock_state()->installs;
  for (const auto& [game, library] : installs) {
    if (!is_valid_game_id(game)) continue;
    auto folder = install_dir(library, game);
    auto state = read_game_state(folder);
    if (!state || !*state || !(*state)->running) continue;
    const Running running = *(*state)->running;
    if (process_alive(running)) {
      {
        auto state = lock_state();
        state->running.insert(game);
        ++state->starts[game];
      }
      spawn_watcher(*this, game, folder, GameProcess::adopted(running.pid, running.process_start),
                    running);
    } else {
      // Ended while the launcher was down: the session counts up to its
      // last heartbeat.
      (void)record_exit(game, folder, running, running.seen_at);
    }
  }
}

}  // namespace korvane
