// The waiting part of a game's watcher: one loop that waits for the game's
// process to end while two interval timers (session renewal and heartbeat)
// fall due, and runs the work of whichever is ready, one at a time. The
// launcher's own bookkeeping (session file, state.json, the exit record) is
// handed in as steps, so this loop knows processes and clocks only.
//
// A `GameProcess` is owned by one watcher. `watch_process` runs on the
// watcher's own thread and blocks until the process ends or the token is
// cancelled; nothing here is shared with other threads.
//
// Timer rules, those of the run time's intervals: an interval's first tick
// is due when it is created and is taken at once, so the first renewal and
// the first heartbeat come one period after the start; every later tick is
// due one period after the previous deadline, so ticks missed during a long
// step are delivered one after another until the interval has caught up.
// When several branches are ready in one turn, the branch checked first is
// chosen at random and the others follow cyclically.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <variant>

#include "core/runtime.h"
#include "platform/process.h"

namespace korvane {

// The process that a watcher waits for: a child the launcher spawned (its
// end is seen on its handle, without polling), or a process adopted at
// start-up and known only by its pid and start time (polled).
class GameProcess {
 public:
  struct Adopted {
    uint32_t pid = 0;
    uint64_t process_start = 0;  // 0: unknown, any process with the pid counts
  };

  static GameProcess child(ChildProcess child) { return GameProcess(std::move(child)); }
  static GameProcess adopted(uint32_t pid, uint64_t process_start) {
    return GameProcess(Adopted{pid, process_start});
  }

  bool is_child() const { return std::holds_alternative<ChildProcess>(process_); }
  uint32_t pid() const;

 private:
  friend class ExitWait;
  explicit GameProcess(ChildProcess child) : process_(std::move(child)) {}
  explicit GameProcess(Adopted adopted) : process_(adopted) {}
  std::variant<ChildProcess, Adopted> process_;
};

struct WatchPeriods {
  Duration session_renewal = std::chrono::seconds(1800);
  Duration heartbeat = std::chrono::seconds(60);
  Duration exit_poll = std::chrono::seconds(2);
};

// The work of the two timers. Each runs to its end before the next turn;
// the exit of the game is only noticed after it.
struct WatchSteps {
  std::function<void()> renew{};
  std::function<void()> heartbeat{};
  // Called each time the loop is about to wait because nothing is ready
  // (tests observe catching up with it); may be empty.
  std::function<void()> idle{};
};

enum class WatchEnd {
  exited,     // the process ended (a failed wait on a child counts as an end)
  cancelled,  // the token was cancelled first; the process is left alone
};

// Waits for the end of `process`, running the steps as their timers fall
// due. A child is reaped when it ends. Periods that are not positive are
// taken as one millisecond so that the loop cannot spin.
WatchEnd watch_process(GameProcess& process, const WatchPeriods& periods,
                       const WatchSteps& steps, const CancelToken& token);

}  // namespace korvane
