#include "core/watch_loop.h"

#include <signal.h>

#include <atomic>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "core/process_check.h"

namespace korvane {
namespace {

using namespace std::chrono_literals;

ChildProcess spawn_sleeper(const char* seconds = "30") {
  auto child = ChildProcess::spawn({.program = "/bin/sleep", .args = {seconds}});
  if (!child) std::abort();
  return std::move(*child);
}

// A sleeping child as the watched game, for loops that end by cancellation:
// it is never reaped by them, so its pid is still its own when the test
// kills it at the end.
struct SleepingGame {
  ChildProcess child = spawn_sleeper();
  const pid_t pid = static_cast<pid_t>(child.pid());
  GameProcess process = GameProcess::child(std::move(child));
  SleepingGame() = default;
  SleepingGame(const SleepingGame&) = delete;
  SleepingGame& operator=(const SleepingGame&) = delete;
  ~SleepingGame() { ::kill(pid, SIGKILL); }
};

struct Counts {
  std::atomic<int> renewals{0};
  std::atomic<int> heartbeats{0};
};

TEST(WatchLoop, ChildThatEndsAtOnceIsSeenWithoutAnyTick) {
  auto child = ChildProcess::spawn({.program = "/bin/true"});
  ASSERT_TRUE(child);
  uint32_t pid = child->pid();
  GameProcess process = GameProcess::child(std::move(*child));
  Counts counts;
  WatchSteps steps{.renew = [&] { ++counts.renewals; }, .heartbeat = [&] { ++counts.heartbeats; }};
  EXPECT_EQ(watch_process(process, {1h, 1h, 2s}, steps, CancelToken()), WatchEnd::exited);
  EXPECT_EQ(counts.renewals, 0);
  EXPECT_EQ(counts.heartbeats, 0);
  // Reaped by the watcher: nothing is left in the process table.
  EXPECT_FALSE(process_alive(pid, 0));
}

TEST(WatchLoop, HeartbeatsComeEveryPeriodUntilTheChildEnds) {
  ChildProcess child = spawn_sleeper();
  const auto pid = static_cast<pid_t>(child.pid());
  GameProcess process = GameProcess::child(std::move(child));
  Counts counts;
  WatchSteps steps{.renew = [&] { ++counts.renewals; },
                   .heartbeat = [&] {
                     // Not yet reaped, so the pid is still this child's.
                     if (++counts.heartbeats == 3) ::kill(pid, SIGKILL);
                   }};
  EXPECT_EQ(watch_process(process, {1h, 10ms, 2s}, steps, CancelToken()), WatchEnd::exited);
  EXPECT_GE(counts.heartbeats, 3);
  EXPECT_EQ(counts.renewals, 0);
}

TEST(WatchLoop, HeartbeatsMissedDuringASlowRenewalCatchUpWithoutWaiting) {
  SleepingGame game;
  int renewals = 0;
  int heartbeats = 0;
  int after_renewal = -1;  // heartbeats between the slow renewal and the next wait
  CancelToken token;
  WatchSteps steps{
      .renew =
          [&] {
            if (++renewals == 1) {
              std::this_thread::sleep_for(200ms);
              after_renewal = 0;
            }
          },
      .heartbeat =
          [&] {
            ++heartbeats;
            if (after_renewal >= 0) ++after_renewal;
          },
      .idle =
          [&] {
            if (after_renewal >= 0) token.cancel();
          }};
  EXPECT_EQ(watch_process(game.process, {30ms, 10ms, 2s}, steps, token), WatchEnd::cancelled);
  // At least 19 heartbeats fell due while the renewal slept 200 ms; every one
  // of them came before the loop waited again.
  EXPECT_GE(after_renewal, 19);
}

TEST(WatchLoop, TimersDueTogetherGoInEitherOrder) {
  SleepingGame game;
  // Equal periods: whenever the loop has waited, both timers fall due in the
  // same turn, and the branch checked first decides which one runs first.
  int deadlines = 0;
  int renewal_first = 0;
  bool waited = false;
  CancelToken token;
  auto step = [&](bool renewal) {
    if (!waited) return;
    waited = false;
    if (renewal) ++renewal_first;
    if (++deadlines == 60) token.cancel();
  };
  WatchSteps steps{.renew = [&] { step(true); },
                   .heartbeat = [&] { step(false); },
                   .idle = [&] { waited = true; }};
  EXPECT_EQ(watch_process(game.process, {2ms, 2ms, 2s}, steps, token), WatchEnd::cancelled);
  // Each may come first (the renewal two times in three, as the cyclic check
  // from a random start gives it): both orders come up unless the choice is
  // fixed.
  EXPECT_GT(renewal_first, 0);
  EXPECT_LT(renewal_first, deadlines);
}

TEST(WatchLoop, AdoptedProcessIsPolledUntilItEnds) {
  ChildProcess other = spawn_sleeper();
  auto start = process_start_time(other.pid());
  ASSERT_TRUE(start);
  GameProcess process = GameProcess::adopted(other.pid(), *start);
  EXPECT_FALSE(process.is_child());
  Counts counts;
  WatchSteps steps{.heartbeat = [&] {
    // Killed but not reaped: a zombie counts as ended.
    if (++counts.heartbeats == 2) other.kill();
  }};
  EXPECT_EQ(watch_process(process, {1h, 10ms, 5ms}, steps, CancelToken()), WatchEnd::exited);
  EXPECT_GE(counts.heartbeats, 2);
}

TEST(WatchLoop, AdoptedPidWithAnotherStartTimeCountsAsEndedAtTheFirstCheck) {
  ChildProcess other = spawn_sleeper();
  auto start = process_start_time(other.pid());
  ASSERT_TRUE(start);
  GameProcess process = GameProcess::adopted(other.pid(), *start + 3);
  Counts counts;
  WatchSteps steps{.renew = [&] { ++counts.renewals; }, .heartbeat = [&] { ++counts.heartbeats; }};
  EXPECT_EQ(watch_process(process, {1h, 1h, 1h}, steps, CancelToken()), WatchEnd::exited);
  EXPECT_EQ(counts.heartbeats, 0);
  EXPECT_TRUE(process_alive(other.pid(), *start));  // left alone
  other.kill();
}

TEST(WatchLoop, CancellingEndsTheWaitAndLeavesTheGameRunning) {
  for (bool child : {true, false}) {
    SCOPED_TRACE(child ? "child" : "adopted");
    ChildProcess sleeper = spawn_sleeper();
    uint32_t pid = sleeper.pid();
    auto start = process_start_time(pid);
    ASSERT_TRUE(start);
    std::optional<ChildProcess> kept;
    GameProcess process = child ? GameProcess::child(std::move(sleeper))
                                : GameProcess::adopted(pid, *start);
    if (!child) kept.emplace(std::move(sleeper));
    CancelToken token;
    std::jthread canceller([&] {
      std::this_thread::sleep_for(30ms);
      token.cancel();
    });
    EXPECT_EQ(watch_process(process, {1h, 1h, 1h}, WatchSteps{}, token), WatchEnd::cancelled);
    EXPECT_TRUE(process_alive(pid, *start));
    ::kill(static_cast<pid_t>(pid), SIGKILL);
  }
}

}  // namespace
}  // namespace korvane
