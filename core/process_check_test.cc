/*
 * Checks the start-time comparison on fixed numbers, then the liveness and kill checks against a
 * real sleeping child. The fixture starts that child before each of its tests and keeps the start
 * time in start_; the tests shift this value by a few seconds to act as a record that fits or does
 * not. Teardown kills the current child and waits for it.
 */
#include "core/process_check.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>

#include "platform/process.h"

namespace korvane {
namespace {

using std::chrono::milliseconds;

TEST(SameStartTime, ToleratesTwoSecondsEitherWay) {
  struct Case {
    uint64_t a;
    uint64_t b;
    bool same;
  };
  // The last case guards against wraparound: 0 - UINT64_MAX in unsigned arithmetic is 1, which
  // would pass the tolerance if the larger value were subtracted from the smaller.
  const Case cases[] = {
      {1000, 1000, true},  {1000, 1002, true},         {1002, 1000, true},
      {1000, 1003, false}, {1003, 1000, false},        {0, 2, true},
      {0, 3, false},       {UINT64_MAX, UINT64_MAX - 2, true},
      {0, UINT64_MAX, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.a << " vs " << c.b);
    EXPECT_EQ(same_start_time(c.a, c.b), c.same);
  }
}

// A real child that sleeps until the test kills it, with its start time as
// the process table reports it.
class ProcessCheckTest : public ::testing::Test {
 protected:
  void SetUp() override { start_child(); }

  void start_child() {
    auto spawned = ChildProcess::spawn({.program = "/bin/sleep", .args = {"30"}});
    ASSERT_TRUE(spawned.has_value()) << spawned.error().message();
    child_ = std::move(*spawned);
    auto start = process_start_time(child_->pid());
    ASSERT_TRUE(start.has_value());
    // With a start time of 0, process_alive would accept any live process with the pid and
    // kill_if_same_process would refuse, so the tests would prove nothing about matching.
    ASSERT_NE(*start, 0u);
    start_ = *start;
  }
  void TearDown() override {
    if (child_) {
      child_->kill();
      child_->wait();
    }
  }

  bool still_running() { return !child_->wait_for(milliseconds(0)).has_value(); }

  // Ends the child and waits until it is a zombie, without reaping it.
  void end_unreaped() {
    ASSERT_TRUE(child_->kill());
    struct pollfd entry {
      child_->pidfd(), POLLIN, 0
    };
    // A pidfd turns readable when its process exits, and polling does not reap, so the pid keeps
    // its zombie entry until wait() is called.
    ASSERT_EQ(::poll(&entry, 1, 30000), 1);
  }

  std::optional<ChildProcess> child_;
  uint64_t start_ = 0;
};

TEST_F(ProcessCheckTest, AliveOnlyWithinTheTolerance) {
  struct Case {
    int64_t offset;
    bool alive;
  };
  for (const auto& c : {Case{0, true}, Case{2, true}, Case{-2, true}, Case{3, false},
                        Case{-3, false}}) {
    SCOPED_TRACE(c.offset);
    // A negative offset converts to unsigned and the sum wraps back, so -2 gives start_ - 2.
    EXPECT_EQ(process_alive(child_->pid(), start_ + c.offset), c.alive);
  }
  // An unknown start time takes any live process with the pid.
  EXPECT_TRUE(process_alive(child_->pid(), 0));
}

TEST_F(ProcessCheckTest, TakesARunningRecord) {
  struct Running {
    uint32_t pid;
    uint64_t process_start;
    int64_t started_at;
  };
  EXPECT_TRUE(process_alive(Running{child_->pid(), start_, 0}));
  EXPECT_FALSE(process_alive(Running{child_->pid(), start_ + 3, 0}));
}

TEST_F(ProcessCheckTest, EndedProcessIsNotAliveEvenUnreaped) {
  end_unreaped();
  EXPECT_EQ(process_start_time(child_->pid()), std::nullopt);
  EXPECT_FALSE(process_alive(child_->pid(), start_));
  EXPECT_FALSE(process_alive(child_->pid(), 0));
  child_->wait();
  EXPECT_EQ(process_start_time(child_->pid()), std::nullopt);
  EXPECT_FALSE(process_alive(child_->pid(), 0));
}

TEST_F(ProcessCheckTest, OtherStartTimesAreNeverKilled) {
  for (uint64_t recorded : {start_ + 3, start_ - 3, uint64_t{0}}) {
    SCOPED_TRACE(recorded);
    EXPECT_FALSE(kill_if_same_process(child_->pid(), recorded));
    EXPECT_TRUE(still_running());
  }
}

TEST_F(ProcessCheckTest, MatchingStartTimesAreKilled) {
  for (int64_t offset : {2, -2}) {
    SCOPED_TRACE(offset);
    if (offset == -2) start_child();  // the first case killed the child
    EXPECT_TRUE(kill_if_same_process(child_->pid(), start_ + offset));
    auto status = child_->wait();
    ASSERT_TRUE(status.has_value());
    // The signal shows that the kill ended the child, not sleep running out its 30 seconds.
    EXPECT_EQ(status->signal, SIGKILL);
    // Reaped now: the pid has no entry and nothing more is sent.
    EXPECT_FALSE(kill_if_same_process(child_->pid(), start_ + offset));
  }
}

}  // namespace
}  // namespace korvane
