// What keeps the kinds of work on one game's files apart: busy marks, the
// running set, and the hand-over of a finished staged build.
#include "core/apply.h"
#include "core/install_dir.h"
#include "core/launcher.h"
#include "proto/time.h"

namespace korvane {

BusyGuard::BusyGuard(BusyGuard&& other) noexcept
    : launcher_(std::exchange(other.launcher_, nullptr)), game_(std::move(other.game_)) {}

BusyGuard& BusyGuard::operator=(BusyGuard&& other) noexcept {
  if (this != &other) {
    release();
    launcher_ = std::exchange(other.launcher_, nullptr);
    game_ = std::move(other.game_);
  }
  return *this;
}

BusyGuard::~BusyGuard() { release(); }

void BusyGuard::release() {
  if (launcher_ == nullptr) return;
  launcher_->lock_state()->busy.erase(game_);
  launcher_ = nullptr;
}

Result<BusyGuard> Launcher::mark_busy(const std::string& game) {
  // The apply lock first: a game cannot be started, nor a build applied,
  // between this check and the mark.
  std::lock_guard apply(apply_lock_);
  auto state = lock_state();
  if (state->running.contains(game)) return fail(CoreError::GameRunning{game});
  if (!state->busy.insert(game).second) return fail(CoreError::Busy{game});
  return BusyGuard(*this, game);
}

bool Launcher::is_running(const std::string& game) { return lock_state()->running.contains(game); }

Result<std::optional<std::string>> Launcher::finish_update(const std::string& game,
                                                           const std::filesystem::path& install) {
  if (is_running(game)) {
    auto staged = read_staged(install);
    if (!staged) return fail(std::move(staged.error()));
    if (*staged && (*staged)->complete) emit(LauncherEvent::Ready{game, (*staged)->version});
    return std::nullopt;
  }
  auto applied = apply_staged(install, unix_now());
  if (!applied) return fail(std::move(applied.error()));
  if (!*applied) return std::nullopt;
  lock_state()->unverified.erase(game);
  emit(LauncherEvent::Installed{game, **applied});
  return applied;
}

}  // namespace korvane
