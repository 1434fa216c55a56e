/*
 * Tests the concurrency building blocks of the core: cancellation, sleeping, wake-ups, broadcast
 * channels, task pools, loop threads, completions and per-game locks. Most tests that need a
 * second thread line it up with a latch instead of a guessed delay, then act from one side and
 * join or wait on the other. Such a latch is often counted down just before the blocking call, so
 * the action may land before or during the wait, and both orders must give the same result. Waits
 * that should end through an event get `forever` or a deadline of a minute, so a lost wake-up
 * shows as a hang or a failed expectation and not as a lucky pass.
 */
#include "core/runtime.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <latch>
#include <stdexcept>
#include <thread>
#include <vector>

namespace korvane {
namespace {

using namespace std::chrono_literals;

// Long enough that reaching it means the wait did not end as it should.
constexpr auto forever = std::chrono::hours(1);

TEST(CancelToken, ChildrenFollowTheirParentOnly) {
  CancelToken parent;
  CancelToken child = parent.child();
  CancelToken grandchild = child.child();
  CancelToken sibling = parent.child();

  // Cancelling in the middle of the tree checks both directions: it must go down to `grandchild`,
  // yet neither up to `parent` nor across to `sibling`.
  child.cancel();
  EXPECT_TRUE(child.is_cancelled());
  EXPECT_TRUE(grandchild.is_cancelled());
  EXPECT_FALSE(parent.is_cancelled());
  EXPECT_FALSE(sibling.is_cancelled());

  parent.cancel();
  EXPECT_TRUE(sibling.is_cancelled());
  EXPECT_TRUE(parent.child().is_cancelled()) << "a child of a cancelled token is born cancelled";
}

// A copy shares its state with the token it came from, unlike `child()`, so cancelling the copy
// cancels the original too.
TEST(CancelToken, CopiesAreOneToken) {
  CancelToken token;
  CancelToken copy = token;
  copy.cancel();
  EXPECT_TRUE(token.is_cancelled());
}

TEST(CancelToken, DroppedChildLeavesNothingBehind) {
  CancelToken parent;
  for (int i = 0; i < 100; ++i) {
    // Each child dies at the end of its iteration, so by the time of the cancel the parent has had
    // 100 children and none is left.
    CancelToken child = parent.child();
  }
  parent.cancel();  // must not reach the destroyed children
  EXPECT_TRUE(parent.is_cancelled());
}

// The scope around `dropped` ends before the first cancel, so its callback is unregistered by then
// and `late_calls` stays 0. The second `cancel()` finds the token already cancelled and must not
// run `callback` again.
TEST(CancelToken, CallbackRunsOnceOnCancelAndNotAfterUnregistering) {
  CancelToken token;
  int calls = 0;
  int late_calls = 0;
  CancelCallback callback(token, [&] { ++calls; });
  { CancelCallback dropped(token, [&] { ++late_calls; }); }
  token.cancel();
  token.cancel();
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(late_calls, 0);

  int immediate = 0;
  // Registering on a token that is already cancelled runs the callback within the constructor, on
  // this thread. That is why `immediate` is 1 on the next line with no further cancel.
  CancelCallback on_cancelled(token, [&] { ++immediate; });
  EXPECT_EQ(immediate, 1);
}

TEST(SleepFor, EndsEarlyWhenCancelled) {
  CancelToken token;
  std::latch sleeping(1);
  // Starts as true, the answer for a sleep that ran its full time, so the final check passes only
  // if `sleep_for` really stored false.
  std::atomic<bool> result{true};
  std::thread sleeper([&] {
    // Signals that the thread runs, not that it sleeps already. If the cancel wins the race,
    // `sleep_for` meets a cancelled token and must still answer false.
    sleeping.count_down();
    result = sleep_for(forever, token);
  });
  sleeping.wait();
  token.cancel();
  sleeper.join();
  EXPECT_FALSE(result);

  EXPECT_FALSE(sleep_for(1ms, token)) << "an already cancelled token does not sleep";
  EXPECT_TRUE(sleep_for(1ms, CancelToken()));
  // A zero duration counts as a completed sleep, so the answer is true as long as the token is
  // live.
  EXPECT_TRUE(sleep_for(0ms, CancelToken()));
}

// The sleeper knows only the child token. The parent's cancel therefore has to wake a thread
// blocked on a descendant, not merely set a flag that is read later.
TEST(SleepFor, ParentCancelsASleepOnAChild) {
  CancelToken parent;
  CancelToken child = parent.child();
  std::latch sleeping(1);
  std::thread sleeper([&] {
    sleeping.count_down();
    EXPECT_FALSE(sleep_for(forever, child));
  });
  sleeping.wait();
  parent.cancel();
  sleeper.join();
}

TEST(WakeSignal, StoresAtMostOnePermit) {
  WakeSignal wake;
  CancelToken token;
  wake.notify();
  wake.notify();
  // The two notifies before this collapse into one permit. This wait takes it at once despite the
  // hour-long limit, and the next one finds nothing and times out after 1 ms.
  EXPECT_EQ(wake.wait_for(forever, token), Wake::woken);
  EXPECT_EQ(wake.wait_for(1ms, token), Wake::timed_out);
  wake.notify();
  EXPECT_TRUE(wake.wait(token));
}

TEST(WakeSignal, NotifyWakesAWaiterOnAnotherThread) {
  WakeSignal wake;
  CancelToken token;
  std::latch waiting(1);
  std::thread waiter([&] {
    // The notify may come before the wait begins. The stored permit covers that case, so the
    // wake-up cannot be lost between the latch and `wait`.
    waiting.count_down();
    EXPECT_TRUE(wake.wait(token));
  });
  waiting.wait();
  wake.notify();
  waiter.join();
}

TEST(WakeSignal, CancellationEndsTheWait) {
  WakeSignal wake;
  CancelToken token;
  std::latch waiting(1);
  std::thread waiter([&] {
    waiting.count_down();
    EXPECT_EQ(wake.wait_for(forever, token), Wake::cancelled);
  });
  waiting.wait();
  token.cancel();
  waiter.join();
  // With the token cancelled and no permit stored, `wait` answers false at once instead of
  // blocking.
  EXPECT_FALSE(wake.wait(token));
  wake.notify();
  EXPECT_TRUE(wake.wait(token)) << "a stored permit is taken even when cancelled";
}

TEST(Broadcast, ValuesSentWithoutReceiversAreLost) {
  Broadcast<int> channel;
  channel.send(1);
  // A receiver starts at the channel's current end, so the 1 sent before it existed is never
  // delivered and the first value it sees is 2.
  auto receiver = channel.subscribe();
  EXPECT_EQ(receiver.try_receive(), std::nullopt);
  channel.send(2);
  EXPECT_EQ(receiver.try_receive(), 2);
  EXPECT_EQ(receiver.try_receive(), std::nullopt);
}

TEST(Broadcast, EveryReceiverGetsEveryValueInOrder) {
  Broadcast<std::string> channel;
  auto first = channel.subscribe();
  channel.send("a");
  // Subscribes between "a" and "b", so `second` starts at "b" while `first` gets all three. Taking
  // a value from one receiver does not remove it for the other.
  auto second = channel.subscribe();
  channel.send("b");
  channel.send("c");
  CancelToken token;
  EXPECT_EQ(first.receive(token), "a");
  EXPECT_EQ(first.receive(token), "b");
  EXPECT_EQ(first.receive(token), "c");
  EXPECT_EQ(second.receive(token), "b");
  EXPECT_EQ(second.receive(token), "c");
  EXPECT_EQ(channel.receiver_count(), 2u);
}

TEST(Broadcast, LaggingReceiverSkipsToTheOldestKept) {
  Broadcast<int> channel;  // keeps 256
  auto slow = channel.subscribe();
  auto fast = channel.subscribe();
  // Sends 0 to 299 while `fast` reads each value straight away and `slow` reads nothing. With 256
  // values kept, 300 - 256 = 44 are dropped, namely 0 to 43, so `slow` resumes at 44 and reports
  // 44 skipped.
  for (int i = 0; i < 300; ++i) {
    channel.send(i);
    EXPECT_EQ(fast.try_receive(), i);
  }
  EXPECT_EQ(slow.try_receive(), 44);
  EXPECT_EQ(slow.skipped(), 44u);
  // Asserts instead of expecting, so one wrong value ends the test and does not fail again for
  // every later number.
  for (int i = 45; i < 300; ++i) ASSERT_EQ(slow.try_receive(), i);
  EXPECT_EQ(slow.try_receive(), std::nullopt);
  channel.send(300);
  EXPECT_EQ(slow.try_receive(), 300) << "a lagged receiver goes on";
  EXPECT_EQ(fast.skipped(), 0u);
}

TEST(Broadcast, ReceiveWaitsForASend) {
  Broadcast<int> channel;
  auto receiver = channel.subscribe();
  std::latch waiting(1);
  std::thread sender([&] {
    // The sender is held until this thread is about to receive. The value may still arrive first,
    // in which case `receive` finds it waiting.
    waiting.wait();
    channel.send(7);
  });
  waiting.count_down();
  EXPECT_EQ(receiver.receive(CancelToken()), 7);
  sender.join();
}

TEST(Broadcast, ReceiveEndsOnCancelTimeoutAndClose) {
  // Held by pointer so that a thread can destroy the channel while the receiver lives on.
  auto channel = std::make_unique<Broadcast<int>>();
  auto receiver = channel->subscribe();
  CancelToken token;
  EXPECT_EQ(receiver.receive_for(1ms, token), std::nullopt);

  std::latch waiting(1);
  std::thread canceller([&] {
    waiting.wait();
    token.cancel();
  });
  waiting.count_down();
  EXPECT_EQ(receiver.receive(token), std::nullopt);
  canceller.join();

  // Sent before the channel is destroyed: a value already sent must still come out, and
  // `finished()` stays false until the channel is closed.
  channel->send(1);
  std::latch closing(1);
  std::thread closer([&] {
    closing.wait();
    channel.reset();
  });
  // `token` was cancelled above, so the close is tested with a fresh one. The empty answer below
  // can then come only from the channel going away.
  CancelToken live;
  EXPECT_EQ(receiver.receive(live), 1) << "what was sent is still received";
  EXPECT_FALSE(receiver.finished());
  closing.count_down();
  EXPECT_EQ(receiver.receive(live), std::nullopt);
  closer.join();
  EXPECT_TRUE(receiver.finished());
}

TEST(Broadcast, ReceiversCanMoveAndLeave) {
  Broadcast<int> channel;
  {
    auto a = channel.subscribe();
    // The moved-from `a` must no longer count as a receiver. Otherwise the count would be 2 here,
    // or would be lowered twice when both go out of scope.
    auto b = std::move(a);
    EXPECT_EQ(channel.receiver_count(), 1u);
  }
  EXPECT_EQ(channel.receiver_count(), 0u);
}

TEST(TaskPool, RunsWorkAndAnswersItsResult) {
  TaskPool pool(4);
  auto answer = pool.submit([] { return 42; });
  EXPECT_EQ(answer.get(), 42);
  // `run_blocking` hands back the task's own `Result` instead of a future, so the caller needs no
  // `get()`.
  Result<std::string> text = pool.run_blocking([]() -> Result<std::string> { return "done"; });
  EXPECT_EQ(text, "done");
}

TEST(TaskPool, TasksThatWaitForEachOtherDoNotStarve) {
  // A task waiting for one submitted after it: a fixed pool of one would
  // hang here; ours starts another thread.
  TaskPool pool;
  std::latch later_ran(1);
  auto first = pool.submit([&] { later_ran.wait(); });
  auto second = pool.submit([&] { later_ran.count_down(); });
  first.get();
  second.get();
  EXPECT_GE(pool.thread_count(), 1u);
}

TEST(TaskPool, AnUnboundedPoolStartsEveryTaskAtOnce) {
  // Each task waits until all have started: a pool with fewer threads than
  // tasks would hold the later ones back and none would finish.
  constexpr int kTasks = 200;
  TaskPool pool(TaskPool::unbounded);
  std::mutex mutex;
  std::condition_variable changed;
  int started = 0;
  std::vector<std::future<bool>> tasks;
  for (int i = 0; i < kTasks; ++i) {
    tasks.push_back(pool.submit([&] {
      std::unique_lock lock(mutex);
      ++started;
      changed.notify_all();
      // Waiting gives up the mutex, which lets the other tasks get in and raise `started`. The
      // time limit turns a pool that holds tasks back into a false answer rather than a hang.
      return changed.wait_for(lock, 60s, [&] { return started == kTasks; });
    }));
  }
  for (auto& task : tasks) EXPECT_TRUE(task.get());
  EXPECT_GE(pool.thread_count(), static_cast<size_t>(kTasks));
}

// Counts the pool threads whose thread-local objects have been destroyed,
// slowly, as a library's per-thread clean-up may be.
std::atomic<int> threads_cleaned{0};
// `used` is set only by a pool task, so an instance on a thread that ran none adds nothing to the
// count. The sleep comes before the increment: a pool destructor that returned before its threads
// had fully ended would leave the count below 4.
struct SlowThreadCleanUp {
  bool used = false;
  ~SlowThreadCleanUp() {
    if (!used) return;
    std::this_thread::sleep_for(50ms);
    ++threads_cleaned;
  }
};
thread_local SlowThreadCleanUp slow_clean_up;

TEST(TaskPool, NoThreadOfAPoolRunsAfterItsDestructor) {
  struct Case {
    const char* name;
    Duration keep_alive;  // short: the threads end on their own first
  };
  // In the first case the idle threads are still kept when the destructor runs. In the second they
  // leave by themselves after 1 ms, and the destructor must still wait for their thread-local
  // clean-up.
  for (const Case& c : {Case{"busy", 10s}, Case{"ended by themselves", 1ms}}) {
    SCOPED_TRACE(c.name);
    threads_cleaned = 0;
    {
      TaskPool pool(4, c.keep_alive);
      std::latch all(4);
      std::vector<std::future<void>> tasks;
      for (int i = 0; i < 4; ++i) {
        tasks.push_back(pool.submit([&] {
          slow_clean_up.used = true;
          // Blocks each task until four are running at the same time, so no thread can take two of
          // them and exactly four threads mark their object.
          all.arrive_and_wait();
        }));
      }
      for (auto& task : tasks) task.get();
      // Only the short keep-alive case waits here, for at least ten seconds before giving up. A
      // thread count of zero does not say that the thread-local destructors are done, which is the
      // gap this case aims at.
      for (int i = 0; i < 10000 && c.keep_alive < 1s && pool.thread_count() != 0; ++i) {
        std::this_thread::sleep_for(1ms);
      }
    }
    EXPECT_EQ(threads_cleaned, 4);
  }
}

// A task that returns a `Status` or `Result` has a place for an error, so a thrown exception
// arrives there as `Io` with the text of `what()`. A task with a plain return type has none, and
// its exception is thrown again by `get()`.
TEST(TaskPool, ExceptionsBecomeErrorsForResultTasks) {
  TaskPool pool(2);
  Status status = pool.run_blocking([]() -> Status { throw std::runtime_error("inflate failed"); });
  ASSERT_FALSE(status);
  ASSERT_TRUE(status.error().is<CoreError::Io>());
  EXPECT_EQ(status.error().display(), "inflate failed");

  auto plain = pool.submit([]() -> int { throw std::logic_error("bug"); });
  EXPECT_THROW(plain.get(), std::logic_error);
}

TEST(TaskPool, DestructionRunsWhatIsQueued) {
  std::atomic<int> ran{0};
  std::latch release(1);
  {
    TaskPool pool(1);
    pool.submit([&] {
      release.wait();
      ++ran;
    });
    for (int i = 0; i < 10; ++i) pool.submit([&] { ++ran; });
    // Must come before the scope ends: the destructor waits for the first task, which waits for
    // this latch. The futures are not kept, so it is the destructor that guarantees all 1 + 10
    // tasks have run.
    release.count_down();
  }
  EXPECT_EQ(ran, 11);
}

TEST(TaskPool, ATaskMayDropTheLastReferenceToItsPool) {
  auto pool = std::make_shared<TaskPool>(2);
  std::latch dropped(1);
  std::latch done(1);
  // The lambda is mutable because it resets its own captured reference.
  pool->submit([&, owned = pool]() mutable {
    dropped.wait();
    owned.reset();  // the pool's destructor runs on its own thread
    done.count_down();
  });
  // Drops this thread's reference before the task is let go, which makes `owned` the last one and
  // moves the destruction onto a pool thread. `done` is reached only if the destructor does not
  // wait for the thread it runs on.
  pool.reset();
  dropped.count_down();
  done.wait();
}

TEST(TaskPool, IdleThreadsEnd) {
  TaskPool pool(4, 1ms);
  pool.submit([] {}).get();
  // Converges without relying on any particular speed.
  for (int i = 0; i < 10000 && pool.thread_count() != 0; ++i) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(pool.thread_count(), 0u);
  EXPECT_EQ(pool.submit([] { return 1; }).get(), 1) << "work after an idle spell still runs";
}

// An owner with one loop that follows the ownership rule.
struct Owner {
  explicit Owner(std::shared_ptr<std::latch> destroyed) : destroyed(std::move(destroyed)) {}
  // Stops the loop while all members still exist, and signals only after `stop()` has returned. It
  // may run on the loop's own thread, when the body held the last reference.
  ~Owner() {
    loop.stop();
    destroyed->count_down();
  }
  std::shared_ptr<WakeSignal> wake = std::make_shared<WakeSignal>();
  std::atomic<int> steps{0};
  std::shared_ptr<std::latch> destroyed;
  LoopThread loop;

  // The body captures the owner weakly, since a strong capture would keep the owner alive and its
  // destructor would never stop the loop. It shares `wake` instead, so it can go on waiting after
  // the owner is gone. The two step latches may be null, and then a step does not pause.
  static void start(const std::shared_ptr<Owner>& owner, std::shared_ptr<std::latch> in_step,
                    std::shared_ptr<std::latch> release_step,
                    std::shared_ptr<std::latch> loop_ended) {
    std::weak_ptr<Owner> weak = owner;
    owner->loop = LoopThread([weak, wake = owner->wake, in_step, release_step,
                              loop_ended](CancelToken token) {
      while (wake->wait(token)) {
        // Strong for one pass only. Released before the next wait, so a sleeping loop never keeps
        // its owner alive.
        auto strong = weak.lock();
        if (!strong) break;
        ++strong->steps;
        if (in_step) {
          in_step->count_down();
          release_step->wait();
        }
      }  // `strong` may be the last reference here
      loop_ended->count_down();
    });
  }
};

TEST(LoopThread, WaitUntilTellsWhetherTheBodyReturnedByTheDeadline) {
  std::latch release(1);
  LoopThread loop([&](CancelToken token) {
    release.wait();
    // Nobody notifies this signal, so once released the body can end only through its token.
    WakeSignal never;
    never.wait(token);
  });
  EXPECT_FALSE(loop.wait_until(Clock::now() + 20ms));
  // Cancelled while the body is held, it ends as soon as it is let go.
  loop.cancel();
  EXPECT_FALSE(loop.wait_until(Clock::now()));
  release.count_down();
  EXPECT_TRUE(loop.wait_until(Clock::now() + 60s));
  EXPECT_TRUE(loop.running()) << "waiting joins nothing";
  // A default-made loop has no body to wait for and counts as ended.
  EXPECT_TRUE(LoopThread().wait_until(Clock::now()));
}

// The state is permanent: once completed, even a wait whose deadline is already due answers true.
TEST(Completion, WaitersSeeItOnceItHappens) {
  Completion done;
  EXPECT_FALSE(done.done());
  EXPECT_FALSE(done.wait_until(Clock::now() + 1ms));
  std::thread later([&] { done.complete(); });
  EXPECT_TRUE(done.wait_until(Clock::now() + 60s));
  later.join();
  EXPECT_TRUE(done.done());
  EXPECT_TRUE(done.wait_until(Clock::now()));
}

TEST(LoopThread, DestroyingTheOwnerEndsAWaitingLoop) {
  auto destroyed = std::make_shared<std::latch>(1);
  auto ended = std::make_shared<std::latch>(1);
  auto owner = std::make_shared<Owner>(destroyed);
  Owner::start(owner, nullptr, nullptr, ended);
  // Leaves a permit that races with the reset below. The loop may take a step, find the owner gone
  // and break, or be cancelled while waiting, and each path must reach `loop_ended`.
  owner->wake->notify();
  owner.reset();
  destroyed->wait();
  ended->wait();
}

TEST(LoopThread, ALoopThatDropsTheLastReferenceDoesNotJoinItself) {
  auto destroyed = std::make_shared<std::latch>(1);
  auto ended = std::make_shared<std::latch>(1);
  auto in_step = std::make_shared<std::latch>(1);
  auto release_step = std::make_shared<std::latch>(1);
  auto owner = std::make_shared<Owner>(destroyed);
  Owner::start(owner, in_step, release_step, ended);
  owner->wake->notify();
  // Waits until the loop holds its strong reference. Without this the reset could destroy the
  // owner here, and the self-join case would not be tested.
  in_step->wait();
  owner.reset();  // the loop now holds the only strong reference
  release_step->count_down();
  destroyed->wait();
  // Only one notify was given and it is used up, so the loop ends because the destructor on its
  // own thread cancelled its token.
  ended->wait();
}

TEST(GameLocks, OneLockPerGame) {
  GameLocks locks;
  auto a = locks.get("alpha");
  EXPECT_EQ(a, locks.get("alpha"));
  auto b = locks.get("beta");
  EXPECT_NE(a, b);

  auto held = a->try_acquire();
  ASSERT_TRUE(held);
  EXPECT_FALSE(a->try_acquire());
  // The permit is a temporary and is given back at the end of this statement, as is the one in the
  // last check.
  EXPECT_TRUE(b->try_acquire()) << "another game is not blocked";
  held->release();
  EXPECT_FALSE(a->is_held());
  EXPECT_TRUE(a->try_acquire());
}

TEST(GameLocks, PermitReleasedOnAnotherThreadWakesAWaiter) {
  auto lock = GameLock::create();
  GamePermit permit = lock->acquire();
  std::latch waiting(1);
  std::atomic<bool> got{false};
  std::thread waiter([&] {
    waiting.count_down();
    GamePermit mine = lock->acquire();
    got = mine.held();
  });
  waiting.wait();
  // Holds however far the waiter has got, since the permit is still held by this thread.
  EXPECT_FALSE(got);
  // The permit moves to another thread and is released there.
  std::thread([p = std::move(permit)]() mutable { p.release(); }).join();
  waiter.join();
  EXPECT_TRUE(got);
  EXPECT_FALSE(lock->is_held());
}

TEST(GameLocks, CancelledAcquireGivesUp) {
  auto lock = GameLock::create();
  auto held = lock->try_acquire();
  CancelToken token;
  std::latch waiting(1);
  // The lock stays held throughout, so `acquire` can return only because of the cancel, and with
  // no permit. The holder must be unaffected by that.
  std::thread waiter([&] {
    waiting.count_down();
    EXPECT_FALSE(lock->acquire(token));
  });
  waiting.wait();
  token.cancel();
  waiter.join();
  EXPECT_TRUE(lock->is_held());
  held.reset();
  EXPECT_FALSE(lock->is_held());
  EXPECT_TRUE(lock->acquire(CancelToken()));
}

}  // namespace
}  // namespace korvane
