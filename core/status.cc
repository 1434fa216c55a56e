// The status of one game for the page: its install folder's files combined
// with one consistent view of the launcher's state.
#include <algorithm>

#include "core/install_dir.h"
#include "core/launcher.h"
#include "platform/memory.h"
#include "proto/manifest.h"

namespace korvane {
namespace {

constexpr size_t kLargeFileList = 10000;

}  // namespace

Result<GameStatus> Launcher::status(const std::string& game) {
  GameStatus status;
  // The files are read without the state lock; only the state fields below
  // need one view.
  if (auto install = game_dir(game)) {
    auto game_state = read_game_state(*install);
    if (!game_state) return fail(std::move(game_state.error()));
    auto staged = read_staged(*install);
    if (!staged) return fail(std::move(staged.error()));
    if (*staged && (*staged)->complete) status.ready = (*staged)->version;
    if (*game_state) {
      const GameState& installed = **game_state;
      uint64_t size = 0;
      size_t files = 0;
      {
        auto manifest = parse_installed_manifest(installed.build.manifest);
        if (!manifest) return fail(std::move(manifest.error()));
        size = manifest->total_size();
        files = manifest->files.size();
      }
      // Statuses are asked for every game at once and often: the heap is
      // walked only after a list large enough to leave megabytes behind.
      if (files >= kLargeFileList) return_freed_memory();
      status.installed = InstalledGame{
          .version = installed.version,
          .size = size,
          .installed_at = installed.installed_at,
          .playtime = installed.playtime,
          .last_played = installed.last_played,
          .folder = version_dir(*install, installed.version),
          .notes = installed.build.notes,
      };
    }
  }
  auto state = lock_state();
  if (auto build = latest_build(*state, game)) status.latest = build->version;
  status.queued = std::find(state->queue.begin(), state->queue.end(), game) != state->queue.end();
  if (auto bytes = state->progress.find(game); bytes != state->progress.end()) {
    status.progress = std::pair{bytes->second.done, bytes->second.total};
  }
  status.running = state->running.contains(game);
  if (auto version = state->unverified.find(game); version != state->unverified.end()) {
    status.unverified = version->second;
  }
  return status;
}

}  // namespace korvane
