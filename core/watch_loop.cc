#include "core/watch_loop.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <climits>

#include "core/process_check.h"
#include "platform/safe_fs.h"
#include "proto/random.h"

namespace korvane {

uint32_t GameProcess::pid() const {
  if (const auto* child = std::get_if<ChildProcess>(&process_)) return child->pid();
  return std::get<Adopted>(process_).pid;
}

namespace {

// A descriptor that becomes readable when the token is cancelled, so that a
// poll over the child's pidfd can also be interrupted. The cancel callback may
// run on another thread up to the moment it is unregistered, so the
// descriptor it writes to is closed only after that: members go in the
// reverse order of their declaration, and the destructor of a registered
// callback waits for a run of it that is under way.
class CancelFd {
 public:
  explicit CancelFd(const CancelToken& token)
      : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
        callback_(token, [fd = fd_.get()] {
          if (fd >= 0) {
            uint64_t one = 1;
            [[maybe_unused]] auto ignored = ::write(fd, &one, sizeof one);
          }
        }) {}
  CancelFd(const CancelFd&) = delete;
  CancelFd& operator=(const CancelFd&) = delete;
  int fd() const { return fd_.get(); }

 private:
  UniqueFd fd_;              // closed last
  CancelCallback callback_;  // unregistered first
};

Duration positive(Duration period) {
  return period > Duration::zero() ? period : Duration(std::chrono::milliseconds(1));
}

}  // namespace

// The exit wait, made once per watcher so that the polling of an adopted
// process keeps its rhythm across the loop's turns: a check, then a plain
// sleep of `exit_poll` after it, then the next check.
class ExitWait {
 public:
  ExitWait(GameProcess& process, Duration exit_poll)
      : process_(process), exit_poll_(positive(exit_poll)), next_check_(Clock::now()) {}

  // Whether the process has ended; for an adopted one this checks the
  // process table when its pause is over.
  bool ready() {
    if (ended_) return true;
    if (auto* child = std::get_if<ChildProcess>(&process_.process_)) {
      // A wait that fails also counts as the end; either way it is reaped.
      ended_ = child->wait_for(std::chrono::milliseconds(0)).has_value();
      return ended_;
    }
    if (Clock::now() < next_check_) return false;
    const auto& adopted = std::get<GameProcess::Adopted>(process_.process_);
    ended_ = !process_alive(adopted.pid, adopted.process_start);
    next_check_ = Clock::now() + exit_poll_;
    return ended_;
  }

  // The child's pidfd to wait on, or -1 for an adopted process.
  int pidfd() const {
    if (const auto* child = std::get_if<ChildProcess>(&process_.process_)) return child->pidfd();
    return -1;
  }
  // When an adopted process is to be checked next.
  std::optional<Clock::time_point> next_check() const {
    if (is_child()) return std::nullopt;
    return next_check_;
  }

 private:
  bool is_child() const { return process_.is_child(); }

  GameProcess& process_;
  const Duration exit_poll_;
  Clock::time_point next_check_;
  bool ended_ = false;
};

WatchEnd watch_process(GameProcess& process, const WatchPeriods& periods,
                       const WatchSteps& steps, const CancelToken& token) {
  const Duration renewal_period = positive(periods.session_renewal);
  const Duration heartbeat_period = positive(periods.heartbeat);
  // Both intervals are created now and their first ticks taken at once.
  const auto start = Clock::now();
  auto renewal_due = start + renewal_period;
  auto heartbeat_due = start + heartbeat_period;

  ExitWait exit(process, periods.exit_poll);
  CancelFd cancel(token);

  for (;;) {
    if (token.is_cancelled()) return WatchEnd::cancelled;

    const auto now = Clock::now();
    const std::array<bool, 3> ready = {exit.ready(), now >= renewal_due, now >= heartbeat_due};
    if (!ready[0] && !ready[1] && !ready[2]) {
      if (steps.idle) steps.idle();
      auto deadline = std::min(renewal_due, heartbeat_due);
      if (auto check = exit.next_check()) deadline = std::min(deadline, *check);
      auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
      int wait_ms = static_cast<int>(std::clamp<int64_t>(left.count(), 0, INT_MAX));
      std::array<pollfd, 2> fds{pollfd{cancel.fd(), POLLIN, 0}, pollfd{exit.pidfd(), POLLIN, 0}};
      // A negative descriptor is skipped by poll; a failing poll (EINTR)
      // just starts the next turn.
      ::poll(fds.data(), fds.size(), wait_ms);
      continue;
    }

    // Drawn from the operating system's generator, like every random
    // choice of the program.
    const size_t first = static_cast<size_t>(random_below(3));
    for (size_t i = 0; i < 3; ++i) {
      const size_t branch = (first + i) % 3;
      if (!ready[branch]) continue;
      if (branch == 0) return WatchEnd::exited;
      if (branch == 1) {
        renewal_due += renewal_period;
        if (steps.renew) steps.renew();
      } else {
        heartbeat_due += heartbeat_period;
        if (steps.heartbeat) steps.heartbeat();
      }
      break;
    }
  }
}

}  // namespace korvane
