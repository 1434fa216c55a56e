// The play fields of an install's state.json (running, last_played,
// playtime) kept in step with a game's process.
#include <cstdint>

#include "core/install_dir.h"
#include "core/launcher.h"
#include "proto/records.h"

namespace korvane {

namespace {

// Times come from files: a difference or a sum that does not fit saturates.
int64_t session_length(const Running& running, int64_t end) {
  if (end <= running.started_at) return 0;
  int64_t played = 0;
  if (__builtin_sub_overflow(end, running.started_at, &played)) return INT64_MAX;
  return played;
}

int64_t saturating_add(int64_t a, int64_t b) {
  int64_t sum = 0;
  if (__builtin_add_overflow(a, b, &sum)) return b > 0 ? INT64_MAX : INT64_MIN;
  return sum;
}
}  // namespace

Status Launcher::record_start(const std::filesystem::path& folder, const Running& running) {
  auto state = read_game_state(folder);
  if (!state) return fail(std::move(state.error()));
  if (!*state) return {};
  (*state)->running = running;
  return write_game_state(folder, **state);
}

Status Launcher::record_heartbeat(const std::filesystem::path& folder, int64_t now) {
  auto state = read_game_state(folder);
  if (!state) return fail(std::move(state.error()));
  if (!*state) return {};
  if ((*state)->running) (*state)->running->seen_at = now;
  return write_game_state(folder, **state);
}

Status Launcher::record_exit(const std::string& game, const std::filesystem::path& folder,
                             const Running& running, int64_t end) {
  const int64_t played = session_length(running, end);

  // state.json is closed while the game is still in the running set: until
  // it leaves, no switch-over and no new start writes this file, so neither
  // a new version nor a new session's record can be overwritten here.
  if (auto state = read_game_state(folder); state && *state) {
    GameState& record = **state;
    record.running.reset();
    record.last_played = end;
    record.playtime = saturating_add(record.playtime, played);
    (void)write_game_state(folder, record);
  }
  lock_state()->running.erase(game);
  emit(LauncherEvent::Exited{game, played});

  // A build staged while the game ran is applied now that it has ended.
  std::lock_guard apply(apply_lock());
  auto applied = finish_update(game, folder);
  if (!applied) return fail(std::move(applied.error()));
  return {};
}

}  // namespace korvane
