#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <limits>
#include <mutex>

#include "core/launcher_fixture.h"

namespace korvane::testing {
namespace {

// A job runner that answers the outcomes it is given, in order, and can hold
// a job until its token is cancelled.
class ScriptedJobs {
 public:
  // Outcomes still to answer; when none is left a job succeeds.
  void push(Status outcome) {
    std::lock_guard lock(mutex_);
    script_.push_back(std::move(outcome));
  }
  // The next job waits for its token and answers Cancelled.
  void hold_next() {
    std::lock_guard lock(mutex_);
    hold_ = true;
  }

  JobRunner runner() {
    return [this](Launcher&, const std::string& game, const CancelToken& token) -> Status {
      bool hold;
      Status outcome;
      {
        std::lock_guard lock(mutex_);
        calls_.push_back(game);
        if (++running_ > 1) overlapped_ = true;
        hold = std::exchange(hold_, false);
        if (!script_.empty()) {
          outcome = std::move(script_.front());
          script_.pop_front();
        }
      }
      if (hold) {
        WakeSignal never;
        never.wait(token);
        outcome = fail(CoreError::Cancelled{});
      }
      std::lock_guard lock(mutex_);
      --running_;
      return outcome;
    };
  }

  std::vector<std::string> calls() {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  size_t call_count() { return calls().size(); }
  bool overlapped() {
    std::lock_guard lock(mutex_);
    return overlapped_;
  }

 private:
  std::mutex mutex_;
  std::deque<Status> script_;
  std::vector<std::string> calls_;
  bool hold_ = false;
  int running_ = 0;
  bool overlapped_ = false;
};

class QueueTest : public LauncherTest {
 protected:
  void SetUp() override {
    LauncherTest::SetUp();
    cache_catalog({{"alpha"}, {"beta"}, {"gamma"}});
    config().job_runner = jobs.runner();
  }
  // Opens the launcher with alpha's job running until its token is
  // cancelled, and beta queued behind it.
  void open_with_a_held_job() {
    jobs.hold_next();
    open();
    ASSERT_TRUE(launcher->install("alpha"));
    ASSERT_TRUE(launcher->install("beta"));
    ASSERT_TRUE(eventually([&] { return jobs.call_count() == 1; }));
  }
  ScriptedJobs jobs;
};

TEST_F(QueueTest, JobsRunOneAtATimeInQueueOrderAndLeaveTheQueue) {
  open();
  for (const char* game : {"beta", "alpha", "gamma"}) ASSERT_TRUE(launcher->install(game));
  ASSERT_TRUE(eventually([&] { return jobs.call_count() == 3 && launcher->queue().empty(); }));
  EXPECT_EQ(jobs.calls(), (std::vector<std::string>{"beta", "alpha", "gamma"}));
  EXPECT_FALSE(jobs.overlapped());
  EXPECT_TRUE(launcher->lock_state()->progress.empty());
  EXPECT_FALSE(launcher->lock_state()->job);
}

TEST_F(QueueTest, OfflineWaitsDoubleUpToTheCapAndASuccessStartsAgain) {
  // The worker is kept away by the pause; the outcomes are recorded directly.
  open();
  launcher->pause();
  std::optional<Duration> backoff;
  auto offline = [&] {
    return launcher->finish_job("alpha", fail(CoreError::Offline{"down"}), backoff);
  };
  std::vector<Duration> waits;
  for (int i = 0; i < 7; ++i) waits.push_back(offline().value_or(Duration::zero()));
  EXPECT_EQ(waits, (std::vector<Duration>{5ms, 10ms, 20ms, 40ms, 80ms, 160ms, 300ms}));
  EXPECT_EQ(offline(), Duration(300ms));

  // A cancelled or failed job keeps the doubling; only a success resets it.
  EXPECT_EQ(launcher->finish_job("alpha", fail(CoreError::Cancelled{}), backoff), std::nullopt);
  EXPECT_EQ(offline(), Duration(300ms));
  EXPECT_EQ(launcher->finish_job("alpha", {}, backoff), std::nullopt);
  EXPECT_EQ(offline(), Duration(5ms));
  EXPECT_EQ(offline(), Duration(10ms));

  // A failed, unverified or disk-full job between offline ones does not
  // start the doubling again either.
  Duration next = 20ms;
  for (const CoreError& other : {CoreError(CoreError::Damaged{"alpha"}),
                                 CoreError(CoreError::Unverified{"alpha", "1.0"}),
                                 CoreError(CoreError::DiskFull{2, 1})}) {
    SCOPED_TRACE(other.display());
    EXPECT_EQ(launcher->finish_job("alpha", fail(CoreError(other)), backoff), std::nullopt);
    EXPECT_EQ(offline(), next);
    next *= 2;
  }
}

TEST_F(QueueTest, OfflineJobIsRetriedAndAWakeEndsTheBackOff) {
  config().retry_delay = 1h;  // only a wake can end this wait
  config().retry_max_delay = 2h;
  std::mutex mutex;
  std::vector<std::string> calls;
  config().job_runner = [&](Launcher& l, const std::string& game, const CancelToken&) -> Status {
    std::lock_guard lock(mutex);
    calls.push_back(game);
    if (calls.size() > 1) return {};
    // An install request while the job runs leaves a permit that ends the
    // back-off at once.
    EXPECT_TRUE(l.install("beta"));
    return fail(CoreError::Offline{"down"});
  };
  open();
  ASSERT_TRUE(launcher->install("alpha"));
  ASSERT_TRUE(wait_for_event("offline"));
  ASSERT_TRUE(eventually([&] { return launcher->queue().empty(); }));
  close();  // the runner uses this test's locals
  EXPECT_EQ(calls, (std::vector<std::string>{"alpha", "alpha", "beta"}));
}

TEST_F(QueueTest, DiskFullPublishesDiskFullThenQueueAndPauses) {
  const CoreError full = CoreError::DiskFull{1000, 10};
  jobs.push(fail(full));
  open();
  launcher->pause();  // both queued before the first job starts
  ASSERT_TRUE(launcher->install("alpha"));
  ASSERT_TRUE(launcher->install("beta"));
  launcher->resume();
  auto event = wait_for_event("disk_full");
  ASSERT_TRUE(event);
  EXPECT_EQ(event_json(*event),
            "{\"event\":\"disk_full\",\"game\":\"alpha\",\"message\":" + json_string(full.display()) +
                "}");
  // The finishing step's `queue` comes next, with nothing in between.
  std::vector<std::string> between;
  ASSERT_TRUE(wait_for_event("queue", &between));
  EXPECT_TRUE(between.empty());
  EXPECT_TRUE(launcher->is_paused());
  EXPECT_EQ(launcher->queue(), (std::vector<std::string>{"alpha", "beta"}));
  EXPECT_EQ(jobs.call_count(), 1u);

  // A storage-full I/O error counts the same; resume retries the same game.
  jobs.push(fail(CoreError::os(ENOSPC)));
  launcher->resume();
  ASSERT_TRUE(wait_for_event("disk_full"));
  EXPECT_TRUE(launcher->is_paused());
  launcher->resume();
  ASSERT_TRUE(eventually([&] { return launcher->queue().empty(); }));
  EXPECT_EQ(jobs.calls(), (std::vector<std::string>{"alpha", "alpha", "alpha", "beta"}));
}

TEST_F(QueueTest, FailuresLeaveTheQueueWithTheirText) {
  const CoreError unverified = CoreError::Unverified{"alpha", "1.0"};
  const CoreError broken = CoreError::Damaged{"beta"};
  jobs.push(fail(unverified));
  jobs.push(fail(broken));
  open();
  ASSERT_TRUE(launcher->install("alpha"));
  auto first = wait_for_event("failed");
  ASSERT_TRUE(launcher->install("beta"));
  auto second = wait_for_event("failed");
  ASSERT_TRUE(first && second);
  EXPECT_EQ(event_json(*first), "{\"event\":\"failed\",\"game\":\"alpha\",\"error\":" +
                                    json_string(unverified.display()) + "}");
  EXPECT_EQ(event_json(*second), "{\"event\":\"failed\",\"game\":\"beta\",\"error\":" +
                                     json_string(broken.display()) + "}");
  ASSERT_TRUE(eventually([&] { return launcher->queue().empty(); }));
  auto state = launcher->lock_state();
  EXPECT_EQ(state->unverified, (std::map<std::string, std::string>{{"alpha", "1.0"}}));
}

TEST_F(QueueTest, PauseCancelsTheRunningJobAndKeepsItFirst) {
  open_with_a_held_job();
  launcher->lock_state()->progress["alpha"] = JobBytes{1, 2};
  (void)event_tags();

  launcher->pause();
  // The pause and the finishing step each publish `queue`.
  ASSERT_TRUE(wait_for_event("queue"));
  ASSERT_TRUE(wait_for_event("queue"));
  ASSERT_TRUE(eventually([&] { return !launcher->lock_state()->job; }));
  EXPECT_EQ(launcher->queue(), (std::vector<std::string>{"alpha", "beta"}));
  EXPECT_TRUE(launcher->lock_state()->progress.empty());
  EXPECT_EQ(jobs.call_count(), 1u);

  launcher->resume();
  ASSERT_TRUE(eventually([&] { return launcher->queue().empty(); }));
  EXPECT_EQ(jobs.calls(), (std::vector<std::string>{"alpha", "alpha", "beta"}));
}

TEST_F(QueueTest, PauseAndResumeOfAnIdleQueuePublishQueue) {
  open();
  launcher->pause();
  EXPECT_TRUE(launcher->is_paused());
  launcher->resume();
  EXPECT_FALSE(launcher->is_paused());
  EXPECT_EQ(event_tags(), (std::vector<std::string>{"queue", "queue"}));
  // Resuming a queue that is not paused publishes too; the woken worker
  // finds nothing to do.
  launcher->resume();
  EXPECT_EQ(event_tags(), std::vector<std::string>{"queue"});
  EXPECT_EQ(jobs.call_count(), 0u);
}

TEST_F(QueueTest, NextJobAnswersNoneWhileAJobIsRecordedOrPaused) {
  open();
  launcher->pause();
  {
    auto state = launcher->lock_state();
    state->queue = {"alpha", "beta"};
  }
  EXPECT_FALSE(launcher->next_job());
  launcher->lock_state()->paused = false;
  auto job = launcher->next_job();
  ASSERT_TRUE(job);
  EXPECT_EQ(job->game, "alpha");
  EXPECT_FALSE(launcher->next_job());
  // The state's token and the job's are one token.
  launcher->lock_state()->job->token.cancel();
  EXPECT_TRUE(job->token.is_cancelled());
  // The front game stays while its job runs.
  EXPECT_EQ(launcher->queue(), (std::vector<std::string>{"alpha", "beta"}));
}

TEST_F(QueueTest, CloseCancelsTheJobEndsEveryLoopAndStartsNothingMore) {
  open_with_a_held_job();
  auto waiting_loop = [](std::weak_ptr<Launcher>, CancelToken token) {
    WakeSignal never;
    never.wait(token);
  };
  launcher->spawn_loop(waiting_loop);

  launcher->close();
  EXPECT_TRUE(launcher->is_closing());
  ASSERT_TRUE(launcher->wait_closed(Clock::now() + 60s));
  // The cancelled job keeps its game first, as an interrupted one does.
  EXPECT_FALSE(launcher->lock_state()->job);
  EXPECT_EQ(launcher->queue(), (std::vector<std::string>{"alpha", "beta"}));
  EXPECT_FALSE(launcher->next_job());
  // A loop started from now on (a watcher of a game started at this moment)
  // ends at once, and a resume finds no worker to wake.
  launcher->spawn_loop(waiting_loop);
  EXPECT_TRUE(launcher->wait_closed(Clock::now() + 60s));
  launcher->resume();
  EXPECT_EQ(jobs.call_count(), 1u);
  // Requests to the service end at once, without reaching it.
  const size_t asked = service.requests().size();
  auto refreshed = launcher->refresh_catalog();
  ASSERT_FALSE(refreshed);
  EXPECT_TRUE(refreshed.error().is<CoreError::Cancelled>()) << refreshed.error().display();
  EXPECT_EQ(service.requests().size(), asked);
}

TEST(WholePercent, NeverOverflows) {
  constexpr uint64_t max = std::numeric_limits<uint64_t>::max();
  struct Case {
    uint64_t done, total, percent;
  } cases[] = {
      {0, 0, 100},   {5, 0, 100},         {0, 10, 0},         {1, 3, 33},
      {10, 10, 100}, {max, max, 100},     {max / 2, max, 49}, {max - 1, max, 99},
      {1ull << 62, 1ull << 63, 50},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(whole_percent(c.done, c.total), c.percent) << c.done << "/" << c.total;
  }
}

TEST_F(QueueTest, ProgressIsPublishedWhenTheWholePercentChanges) {
  open();
  JobProgress progress(*launcher, "alpha");
  progress.progress(0, 1000);   // the first report always publishes
  progress.progress(5, 1000);   // still 0 %
  progress.progress(10, 1000);  // 1 %
  progress.progress(19, 1000);  // 1 %
  EXPECT_EQ(launcher->lock_state()->progress.at("alpha").done, 19u);
  std::vector<std::string> published;
  CancelToken never;
  while (auto event = events->receive_for(50ms, never)) published.push_back(event_json(*event));
  EXPECT_EQ(published,
            (std::vector<std::string>{
                "{\"event\":\"progress\",\"game\":\"alpha\",\"done\":0,\"total\":1000}",
                "{\"event\":\"progress\",\"game\":\"alpha\",\"done\":10,\"total\":1000}"}));

  JobProgress empty(*launcher, "beta");
  empty.progress(0, 0);
  EXPECT_EQ(event_tags(), std::vector<std::string>{"progress"});
}

}  // namespace
}  // namespace korvane::testing
