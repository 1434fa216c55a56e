// The download queue and its worker: one install or update job at a time,
// in queue order, with the outcome of each job recorded in the state.
#include <algorithm>
#include <limits>

#include "core/launcher.h"

namespace korvane {
Duration doubled(Duration delay) {
  if (delay > Duration::max() / 2) return Duration::max();
  return delay * 2;
}

std::optional<Job> Launcher::next_job() {
  auto state = lock_state();
  if (state->paused || state->job || state->queue.empty() || closing_.is_cancelled()) return std::nullopt;
  Job job{state->queue.front(), closing_.child()};
  state->job = job;
  return job;
}

std::optional<Duration> Launcher::finish_job(const std::string& game, const Status& outcome,
                                             std::optional<Duration>& backoff) {
  std::optional<Duration> wait;
  {
    auto state = lock_state();
    state->job.reset();
    state->progress.erase(game);
    auto leave_queue = [&] { std::erase(state->queue, game); };
    if (outcome) {
      leave_queue();
      backoff.reset();
    } else {
      const CoreError& error = outcome.error();
      if (error.is<CoreError::Cancelled>()) {
        // Stays at the front for the next start.
      } else if (error.is<CoreError::Offline>()) {
        backoff = backoff ? std::min(doubled(*backoff), config_.retry_max_delay)
                          : config_.retry_delay;
        wait = backoff;
        emit(LauncherEvent::Offline{});
      } else if (error.is_disk_full()) {
        state->paused = true;
        emit(LauncherEvent::DiskFull{game, error.display()});
      } else {
        if (const auto* unverified = error.as<CoreError::Unverified>()) {
          state->unverified[game] = unverified->version;
        }
        leave_queue();
        emit(LauncherEvent::Failed{game, error.display()});
      }
    }
  }
  emit(LauncherEvent::Queue{});
  return wait;
}

void Launcher::pause() {
  {
    auto state = lock_state();
    state->paused = true;
    if (state->job) state->job->token.cancel();
  }
  emit(LauncherEvent::Queue{});
}

void Launcher::resume() {
  lock_state()->paused = false;
  emit(LauncherEvent::Queue{});
  worker_wake().notify();
}

std::vector<std::string> Launcher::queue() {
  auto state = lock_state();
  return {state->queue.begin(), state->queue.end()};
}

bool Launcher::is_paused() { return lock_state()->paused; }

Status Launcher::run_queued_job(const std::string& game, const CancelToken& token) {
  if (config_.job_runner) return config_.job_runner(*this, game, token);
  return run_job(game, token);
}

uint64_t whole_percent(uint64_t done, uint64_t total) {
  if (total == 0) return 100;
  // done * 100 would overflow 64 bits from about 184 PB on.
  return static_cast<uint64_t>(static_cast<unsigned __int128>(done) * 100 / total);
}

JobProgress::JobProgress(Launcher& launcher, std::string game)
    : launcher_(launcher), game_(std::move(game)) {}

void JobProgress::progress(uint64_t done, uint64_t total) {
  const uint64_t percent = whole_percent(done, total);
  launcher_.lock_state()->progress[game_] = JobBytes{done, total};
  // Compare and publish as one step, so that reports from several
  // transfers never publish the same percent twice.
  std::lock_guard lock(last_percent_mutex_);
  if (percent == last_percent_) return;
  last_percent_ = percent;
  launcher_.emit(LauncherEvent::Progress{game_, done, total});
}

void job_worker(std::weak_ptr<Launcher> weak, CancelToken stop) {
  std::shared_ptr<WakeSignal> wake;
  if (auto launcher = weak.lock()) {
    wake = launcher->worker_wake_handle();
  } else {
    return;
  }
  std::optional<Duration> backoff;
  while (!stop.is_cancelled()) {
    std::optional<Job> job;
    if (auto launcher = weak.lock()) {
      job = launcher->next_job();
    } else {
      return;
    }
    if (!job) {
      if (!wake->wait(stop)) return;
      continue;
    }
    std::optional<Duration> wait;
    {
      auto launcher = weak.lock();
      if (!launcher) return;
      Status outcome = launcher->run_queued_job(job->game, job->token);
      wait = launcher->finish_job(job->game, outcome, backoff);
    }
    // A permit stored while the job ran (an install, a resume) ends the
    // wait at once, and the front game is tried again.
    if (wait && wake->wait_for(*wait, stop) == Wake::cancelled) return;
  }
}

}  // namespace korvane
