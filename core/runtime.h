// The launcher's concurrency layer: threads, not an event loop. It gives the
// core the few kinds of waiting it needs and nothing more:
//
//   TaskPool      runs command tasks and blocking file work; grows on demand.
//   LoopThread    one std::jthread per long-lived loop (queue worker, catalog
//                 loop, game watchers); stopped and joined on destruction,
//                 detached instead when it is destroyed from its own thread.
//   CancelToken   cancellation with child tokens, cancellable sleeps and a
//                 cheap is_cancelled() that a transfer polls from a callback.
//   WakeSignal    wakes one waiting loop; stores at most one permit.
//   Completion    a one-time event that others wait for with a deadline.
//   Broadcast<T>  the event channel: a ring of the last `capacity` values; a
//                 receiver that falls behind skips to the oldest kept.
//   GameLock(s)   one single-permit lock per game, held across long waits and
//                 released from any thread.
//
// Ownership rule for loops: a loop thread holds only a weak reference to the
// object that owns it and takes a strong one for one step at a time, so it
// never keeps its owner alive while it waits. Should it still drop the last
// strong reference, LoopThread detaches rather than joining itself.
//
// Thread safety: every type here may be used from any thread; copies of a
// CancelToken are handles of the same token.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <future>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "proto/error.h"

namespace korvane {

using Duration = std::chrono::steady_clock::duration;
using Clock = std::chrono::steady_clock;

// ---------------------------------------------------------------------------
// Cancellation

class CancelToken;

// Keeps a callback registered on a token; unregisters when destroyed. The
// callback runs once, on the thread that cancels (or at once in the
// constructor when the token is already cancelled).
class CancelCallback {
 public:
  CancelCallback(const CancelToken& token, std::function<void()> callback);
  CancelCallback(const CancelCallback&) = delete;
  CancelCallback& operator=(const CancelCallback&) = delete;

 private:
  std::stop_callback<std::function<void()>> callback_;
};

class CancelToken {
 public:
  // A new token of its own, not cancelled.
  CancelToken();
  // A token over a stop source that exists already (a jthread's).
  explicit CancelToken(std::stop_source source);

  // A token that is cancelled with this one (and at once when this one is
  // already cancelled); cancelling the child leaves this one alone.
  CancelToken child() const;

  void cancel() const;
  // One atomic load: cheap enough for a transfer's progress callback.
  bool is_cancelled() const { return state_->source.stop_requested(); }

  std::stop_token stop_token() const { return state_->source.get_token(); }

 private:
  struct State {
    std::stop_source source;
    // The link to the parent that cancels this token; lives as long as this
    // token's state so that a dropped child leaves no callback behind.
    std::unique_ptr<std::stop_callback<std::function<void()>>> parent_link;
  };
  std::shared_ptr<State> state_;
};

// Sleeps for `duration` unless the token is cancelled first. Answers true
// when the whole time passed, false when cancelled.
bool sleep_for(Duration duration, const CancelToken& token);

// ---------------------------------------------------------------------------
// Wake signal

enum class Wake { woken, timed_out, cancelled };

// Stores at most one permit: notifications while nobody waits collapse into
// one, which the next wait takes at once.
class WakeSignal {
 public:
  void notify();
  // Waits for a permit and takes it. False when the token was cancelled
  // first (a stored permit is still taken before cancellation is looked at).
  bool wait(const CancelToken& token);
  // Waits for a permit, at most `duration`.
  Wake wait_for(Duration duration, const CancelToken& token);

 private:
  std::mutex mutex_;
  std::condition_variable_any cv_;
  bool permit_ = false;
};

// ---------------------------------------------------------------------------
// Completion

// Happens once; anyone may wait for it, with a deadline. The program's end
// waits this way for work it has cancelled, without waiting for ever.
class Completion {
 public:
  void complete();
  bool done() const;
  // True once it has happened, false when `deadline` came first.
  bool wait_until(Clock::time_point deadline) const;

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable cv_;
  bool done_ = false;
};

// ---------------------------------------------------------------------------
// Threads

// One long-lived loop on a std::jthread. The function gets the loop's token,
// cancelled when the LoopThread is destroyed; it should wait only through
// the token-aware waits above so that it ends promptly.
class LoopThread {
 public:
  LoopThread() = default;
  explicit LoopThread(std::function<void(CancelToken)> body);
  LoopThread(LoopThread&&) = default;
  LoopThread& operator=(LoopThread&& other) noexcept;
  ~LoopThread();

  bool running() const { return thread_.joinable(); }
  // Cancels the loop's token without waiting for the loop to end.
  void cancel() {
    if (thread_.joinable()) token_.cancel();
  }
  // Waits for the loop's body to return, at most until `deadline`; true
  // when it has (or there is no loop). Joins nothing.
  bool wait_until(Clock::time_point deadline) const {
    return !finished_ || finished_->wait_until(deadline);
  }
  // Cancels the loop and waits for its end; from the loop itself it only
  // cancels and lets the thread run out on its own.
  void stop();

 private:
  CancelToken token_;
  std::shared_ptr<Completion> finished_;
  std::jthread thread_;
};

// A pool of threads for command tasks and blocking file work. It starts
// threads when work arrives and none is idle, up to `max_threads` (work
// beyond that waits in the pool's queue; with `unbounded` none ever waits);
// an idle thread ends after `keep_alive`. The destructor runs what is
// queued, then joins the threads (all but the calling one, when a task
// destroys it), so that no thread of the pool is left running after it.
class TaskPool {
 public:
  static constexpr size_t unbounded = std::numeric_limits<size_t>::max();

  explicit TaskPool(size_t max_threads = 64,
                    Duration keep_alive = std::chrono::seconds(10));
  TaskPool(const TaskPool&) = delete;
  TaskPool& operator=(const TaskPool&) = delete;
  ~TaskPool();

  // Runs `work` on a pool thread and answers a handle to its result. An
  // exception leaving a task that answers a Result becomes CoreError::Io
  // with the exception's text; other tasks pass it through the handle.
  template <class F>
  auto submit(F&& work) -> std::future<std::invoke_result_t<std::decay_t<F>&>>;

  // Runs `work` (answering a Result or Status) on the pool and waits for it:
  // file work that must not hold up the calling thread's own duties.
  template <class F>
  auto run_blocking(F&& work) -> std::invoke_result_t<std::decay_t<F>&> {
    return submit(std::forward<F>(work)).get();
  }

  // The process's shared pool; it lives until the process ends.
  static TaskPool& shared();

  size_t thread_count() const;

  struct State;  // opaque; shared with the pool's threads

 private:
  void post(std::move_only_function<void()> job);
  std::shared_ptr<State> state_;
};

namespace runtime_detail {
template <class T>
struct is_result : std::false_type {};
template <class T>
struct is_result<std::expected<T, CoreError>> : std::true_type {};

// The text of a caught exception, for the error that replaces it.
std::string exception_text(const std::exception_ptr& e);
}  // namespace runtime_detail

template <class F>
auto TaskPool::submit(F&& work) -> std::future<std::invoke_result_t<std::decay_t<F>&>> {
  using R = std::invoke_result_t<std::decay_t<F>&>;
  std::promise<R> promise;
  auto future = promise.get_future();
  post([promise = std::move(promise), work = std::forward<F>(work)]() mutable {
    try {
      if constexpr (std::is_void_v<R>) {
        work();
        promise.set_value();
      } else {
        promise.set_value(work());
      }
    } catch (...) {
      if constexpr (runtime_detail::is_result<R>::value) {
        promise.set_value(
            fail(CoreError::io(runtime_detail::exception_text(std::current_exception()))));
      } else {
        promise.set_exception(std::current_exception());
      }
    }
  });
  return future;
}

// ---------------------------------------------------------------------------
// Broadcast channel

// The sending end. Values sent while no receiver exists are dropped; each
// receiver gets every value sent after it subscribed, in order, unless it
// fell more than `capacity` values behind: then it skips to the oldest value
// still kept and counts what it missed. Sending never blocks.
template <class T>
class Broadcast {
  struct State {
    explicit State(size_t capacity) : capacity(std::max<size_t>(capacity, 1)) {}
    std::mutex mutex;
    std::condition_variable_any cv;
    const size_t capacity;
    std::deque<T> ring;       // the values numbered [next - ring.size(), next)
    uint64_t next = 0;        // number of the next value sent
    size_t receivers = 0;
    bool closed = false;
  };

 public:
  static constexpr size_t default_capacity = 256;

  class Receiver {
   public:
    Receiver(Receiver&& other) noexcept
        : state_(std::move(other.state_)), next_(other.next_), skipped_(other.skipped_) {}
    Receiver& operator=(Receiver&& other) noexcept {
      if (this != &other) {
        leave();
        state_ = std::move(other.state_);
        next_ = other.next_;
        skipped_ = other.skipped_;
      }
      return *this;
    }
    Receiver(const Receiver&) = delete;
    Receiver& operator=(const Receiver&) = delete;
    ~Receiver() { leave(); }

    // The next value, without waiting.
    std::optional<T> try_receive() {
      std::lock_guard lock(state_->mutex);
      return take();
    }
    // Waits for the next value; none when the token is cancelled or the
    // sender is gone and every value has been received.
    std::optional<T> receive(const CancelToken& token) {
      std::unique_lock lock(state_->mutex);
      state_->cv.wait(lock, token.stop_token(), [&] { return ready(); });
      return take();
    }
    // As `receive`, waiting at most `timeout`.
    std::optional<T> receive_for(Duration timeout, const CancelToken& token) {
      std::unique_lock lock(state_->mutex);
      state_->cv.wait_for(lock, token.stop_token(), timeout, [&] { return ready(); });
      return take();
    }
    // How many values this receiver lost by falling behind.
    uint64_t skipped() const { return skipped_; }
    // The sender is gone and nothing is left to receive.
    bool finished() const {
      std::lock_guard lock(state_->mutex);
      return state_->closed && next_ >= state_->next;
    }

   private:
    friend class Broadcast;
    explicit Receiver(std::shared_ptr<State> state) : state_(std::move(state)) {
      next_ = state_->next;
      ++state_->receivers;
    }
    bool ready() const { return next_ < state_->next || state_->closed; }
    std::optional<T> take() {
      if (next_ >= state_->next) return std::nullopt;
      uint64_t oldest = state_->next - state_->ring.size();
      if (next_ < oldest) {
        skipped_ += oldest - next_;
        next_ = oldest;
      }
      return state_->ring[static_cast<size_t>(next_++ - oldest)];
    }
    void leave() {
      if (!state_) return;
      // Dropped only after the lock: this may be the last reference.
      auto state = std::move(state_);
      std::lock_guard lock(state->mutex);
      --state->receivers;
    }

    std::shared_ptr<State> state_;
    uint64_t next_ = 0;
    uint64_t skipped_ = 0;
  };

  explicit Broadcast(size_t capacity = default_capacity)
      : state_(std::make_shared<State>(capacity)) {}
  Broadcast(const Broadcast&) = delete;
  Broadcast& operator=(const Broadcast&) = delete;
  ~Broadcast() {
    {
      std::lock_guard lock(state_->mutex);
      state_->closed = true;
    }
    state_->cv.notify_all();
  }

  void send(T value) {
    {
      std::lock_guard lock(state_->mutex);
      if (state_->receivers == 0) return;
      state_->ring.push_back(std::move(value));
      if (state_->ring.size() > state_->capacity) state_->ring.pop_front();
      ++state_->next;
    }
    state_->cv.notify_all();
  }

  Receiver subscribe() {
    std::lock_guard lock(state_->mutex);
    return Receiver(state_);
  }

  size_t receiver_count() const {
    std::lock_guard lock(state_->mutex);
    return state_->receivers;
  }

 private:
  std::shared_ptr<State> state_;
};

// ---------------------------------------------------------------------------
// Per-game locks

class GameLock;

// Holds a game's permit; gives it back when destroyed or released, on
// whatever thread that happens.
class GamePermit {
 public:
  GamePermit() = default;
  GamePermit(GamePermit&& other) noexcept : lock_(std::move(other.lock_)) {}
  GamePermit& operator=(GamePermit&& other) noexcept;
  GamePermit(const GamePermit&) = delete;
  GamePermit& operator=(const GamePermit&) = delete;
  ~GamePermit() { release(); }

  void release();
  bool held() const { return lock_ != nullptr; }

 private:
  friend class GameLock;
  explicit GamePermit(std::shared_ptr<GameLock> lock) : lock_(std::move(lock)) {}
  std::shared_ptr<GameLock> lock_;
};

// A lock with one permit. Unlike a mutex it may be held across long waits
// and released from another thread than the one that took it.
class GameLock : public std::enable_shared_from_this<GameLock> {
 public:
  static std::shared_ptr<GameLock> create() { return std::shared_ptr<GameLock>(new GameLock); }

  // Waits for the permit.
  GamePermit acquire();
  // Waits for the permit unless the token is cancelled first.
  std::optional<GamePermit> acquire(const CancelToken& token);
  // Takes the permit only when it is free.
  std::optional<GamePermit> try_acquire();
  bool is_held() const;

 private:
  friend class GamePermit;
  GameLock() = default;
  void give_back();
  mutable std::mutex mutex_;
  std::condition_variable_any cv_;
  bool held_ = false;
};

// The table of game locks: one lock per game id, made on first use and kept
// for the table's life; the same id always answers the same lock.
class GameLocks {
 public:
  std::shared_ptr<GameLock> get(const std::string& game);

 private:
  std::mutex mutex_;
  std::map<std::string, std::shared_ptr<GameLock>, std::less<>> locks_;
};

}  // namespace korvane
