// Starting and stopping a game.
#include <sys/stat.h>

#include "core/install_dir.h"
#include "core/launcher.h"
#include "core/process_check.h"
#include "core/session_file.h"
#include "core/watcher.h"
#include "platform/process.h"
#include "proto/manifest.h"
#include "proto/records.h"
#include "proto/time.h"

namespace korvane {

namespace {

// The program to start: <version folder>/<exe>, which must be a regular
// file that really lies inside the version folder (a link planted in the
// install cannot send the launch elsewhere).
Result<std::filesystem::path> launch_program(const std::filesystem::path& version_folder,
                                             const std::string& exe, const std::string& game) {
  std::error_code error;
  auto folder = std::filesystem::canonical(version_folder, error);
  if (error) return fail(CoreError::Damaged{game});
  auto program = std::filesystem::canonical(version_folder / exe, error);
  if (error) return fail(CoreError::Damaged{game});
  auto inside = std::mismatch(folder.begin(), folder.end(), program.begin(), program.end());
  if (inside.first != folder.end() || inside.second == program.end()) {
    return fail(CoreError::Damaged{game});
  }
  struct stat info {};
  if (::stat(program.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) {
    return fail(CoreError::Damaged{game});
  }
  return program;
}

}  // namespace

Status Launcher::play(const std::string& game) {
  auto folder = game_dir(game);
  if (!folder) return fail(CoreError::NotInstalled{game});

  GameState installed;
  {
    // Starting, marking busy and switching to a staged build exclude each
    // other under the apply lock.
    std::lock_guard apply(apply_lock());
    if (is_running(game)) return fail(CoreError::GameRunning{game});
    if (lock_state()->busy.contains(game)) return fail(CoreError::Busy{game});
    // Whatever happens here, the version state.json names afterwards starts.
    (void)finish_update(game, *folder);
    auto state = read_game_state(*folder);
    if (!state) return fail(std::move(state.error()));
    if (!*state) return fail(CoreError::NotInstalled{game});
    installed = std::move(**state);
    {
      auto state = lock_state();
      state->running.insert(game);
      ++state->starts[game];
    }
  }

  // From here every failure takes the game out of the running set again;
  // nothing else is undone.
  auto refuse = [&](CoreError error) -> Status {
    lock_state()->running.erase(game);
    return fail(std::move(error));
  };

  auto again = read_game_state(*folder);
  if (!again) return refuse(std::move(again.error()));
  if (!*again) return refuse(CoreError::NotInstalled{game});
  auto manifest = (*again)->manifest();
  if (!manifest) return refuse(std::move(manifest.error()));
  // The version becomes a folder name only when the validated manifest
  // names it too.
  if (manifest->version != installed.version) return refuse(CoreError::Damaged{game});
  const auto version_folder = version_dir(*folder, installed.version);
  auto program = launch_program(version_folder, manifest->launch.exe, game);
  if (!program) return refuse(std::move(program.error()));

  // A session path the launcher itself inherited is not the game's: a game
  // whose session file could not be written gets no such variable at all.
  // The game leads a process group of its own: a stop ends whatever its
  // program started too (a launch script's game, its helpers).
  SpawnRequest request{.program = *program,
                       .args = manifest->launch.args,
                       .working_dir = version_folder,
                       .removed_env = {"KORVANE_SESSION"},
                       .new_process_group = true};
  if (auto session = write_session_file(*this, game)) {
    // The game runs in another folder: it gets the full path.
    std::error_code ignored;
    request.added_env.emplace_back("KORVANE_SESSION",
                                   std::filesystem::absolute(*session, ignored).string());
  } else if (!session.error().is<CoreError::Offline>()) {
    return refuse(std::move(session.error()));
  }

  auto child = ChildProcess::spawn(request);
  if (!child) return refuse(CoreError::os(child.error().value()));

  Running running;
  running.pid = child->pid();
  const int64_t now = unix_now();
  running.process_start = process_start_time(running.pid).value_or(0);
  running.started_at = now;
  running.seen_at = now;
  // The game runs and is watched even when its record cannot be written.
  (void)record_start(*folder, running);
  emit(LauncherEvent::Started{game});
  spawn_watcher(*this, game, *folder, GameProcess::child(std::move(*child)), running);
  return {};
}

Status Launcher::stop(const std::string& game) {
  auto folder = game_dir(game);
  if (!folder) return {};
  auto state = read_game_state(*folder);
  if (!state) return fail(std::move(state.error()));
  if (!*state || !(*state)->running) return {};
  // Only the process that the record names, checked by its start time, and
  // the group it leads; the watcher sees the end and does the bookkeeping.
  const Running& running = *(*state)->running;
  (void)kill_if_same_process(running.pid, running.process_start);
  return {};
}

}  // namespace korvane
