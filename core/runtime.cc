#include "core/runtime.h"

namespace korvane {

// ---------------------------------------------------------------------------
// Cancellation

CancelCallback::CancelCallback(const CancelToken& token, std::function<void()> callback)
    : callback_(token.stop_token(), std::move(callback)) {}

CancelToken::CancelToken() : state_(std::make_shared<State>()) {}

CancelToken::CancelToken(std::stop_source source) : state_(std::make_shared<State>()) {
  state_->source = std::move(source);
}

CancelToken CancelToken::child() const {
  CancelToken child;
  std::function<void()> cancel_child = [source = child.state_->source]() mutable {
    source.request_stop();
  };
  // Registering on a token that is cancelled already runs the callback at
  // once, so a child of a cancelled token is born cancelled.
  child.state_->parent_link = std::make_unique<std::stop_callback<std::function<void()>>>(
      state_->source.get_token(), std::move(cancel_child));
  return child;
}

void CancelToken::cancel() const { state_->source.request_stop(); }

bool sleep_for(Duration duration, const CancelToken& token) {
  std::mutex mutex;
  std::condition_variable_any cv;
  std::unique_lock lock(mutex);
  cv.wait_for(lock, token.stop_token(), duration, [] { return false; });
  return !token.is_cancelled();
}

// ---------------------------------------------------------------------------
// Wake signal

void WakeSignal::notify() {
  {
    std::lock_guard lock(mutex_);
    permit_ = true;
  }
  cv_.notify_one();
}

bool WakeSignal::wait(const CancelToken& token) {
  std::unique_lock lock(mutex_);
  cv_.wait(lock, token.stop_token(), [&] { return permit_; });
  if (!permit_) return false;
  permit_ = false;
  return true;
}

Wake WakeSignal::wait_for(Duration duration, const CancelToken& token) {
  std::unique_lock lock(mutex_);
  cv_.wait_for(lock, token.stop_token(), duration, [&] { return permit_; });
  if (permit_) {
    permit_ = false;
    return Wake::woken;
  }
  return token.is_cancelled() ? Wake::cancelled : Wake::timed_out;
}

// ---------------------------------------------------------------------------
// Completion

void Completion::complete() {
  {
    std::lock_guard lock(mutex_);
    done_ = true;
  }
  cv_.notify_all();
}

bool Completion::done() const {
  std::lock_guard lock(mutex_);
  return done_;
}

bool Completion::wait_until(Clock::time_point deadline) const {
  std::unique_lock lock(mutex_);
  return cv_.wait_until(lock, deadline, [&] { return done_; });
}

// ---------------------------------------------------------------------------
// Loop threads

LoopThread::LoopThread(std::function<void(CancelToken)> body)
    : finished_(std::make_shared<Completion>()),
      thread_([body = std::move(body), token = token_, finished = finished_]() {
        body(token);
        finished->complete();
      }) {}

LoopThread& LoopThread::operator=(LoopThread&& other) noexcept {
  if (this != &other) {
    stop();
    token_ = std::move(other.token_);
    finished_ = std::move(other.finished_);
    thread_ = std::move(other.thread_);
  }
  return *this;
}

LoopThread::~LoopThread() { stop(); }

void LoopThread::stop() {
  if (!thread_.joinable()) return;
  token_.cancel();
  if (thread_.get_id() == std::this_thread::get_id()) {
    // The loop dropped the last reference to its owner: joining here would
    // wait for ourselves. The loop sees its token and ends by itself.
    thread_.detach();
  } else {
    thread_.join();
  }
}

// ---------------------------------------------------------------------------
// Task pool

struct TaskPool::State {
  std::mutex mutex;
  std::condition_variable work_cv;
  std::condition_variable done_cv;
  std::deque<std::move_only_function<void()>> queue;
  size_t max_threads = 1;
  Duration keep_alive{};
  size_t threads = 0;
  size_t idle = 0;
  bool stopping = false;
  // Every thread's handle until it is joined, and the threads that have
  // left their loop. A thread that has left it still runs its thread-local
  // destructors (the TLS library frees its per-thread state there), so the
  // pool joins it rather than take the count for its end.
  std::vector<std::thread> handles;
  std::vector<std::thread::id> ended;

  // The handles of the threads that have left their loop; the caller joins
  // them without the lock.
  std::vector<std::thread> take_ended() {
    std::vector<std::thread> out;
    for (const auto id : ended) {
      auto found = std::ranges::find_if(handles, [&](const std::thread& t) { return t.get_id() == id; });
      if (found == handles.end()) continue;
      out.push_back(std::move(*found));
      handles.erase(found);
    }
    ended.clear();
    return out;
  }
};

namespace {

thread_local const void* current_pool = nullptr;

void pool_worker(std::shared_ptr<TaskPool::State> state);

}  // namespace

TaskPool::TaskPool(size_t max_threads, Duration keep_alive) : state_(std::make_shared<State>()) {
  state_->max_threads = std::max<size_t>(max_threads, 1);
  state_->keep_alive = keep_alive;
}

TaskPool::~TaskPool() {
  std::vector<std::thread> handles;
  {
    std::unique_lock lock(state_->mutex);
    state_->stopping = true;
    state_->work_cv.notify_all();
    // A task that destroys its own pool cannot wait for its own thread.
    const size_t own = current_pool == state_.get() ? 1 : 0;
    state_->done_cv.wait(lock, [&] { return state_->threads <= own; });
    handles = std::move(state_->handles);
  }
  for (auto& thread : handles) {
    if (thread.get_id() == std::this_thread::get_id()) {
      thread.detach();
    } else {
      thread.join();
    }
  }
}

TaskPool& TaskPool::shared() {
  // Never destroyed: tasks may still run while the process ends.
  static TaskPool* pool = new TaskPool();
  return *pool;
}

size_t TaskPool::thread_count() const {
  std::lock_guard lock(state_->mutex);
  return state_->threads;
}

void TaskPool::post(std::move_only_function<void()> job) {
  std::unique_lock lock(state_->mutex);
  std::vector<std::thread> ended = state_->take_ended();
  state_->queue.push_back(std::move(job));
  if (state_->queue.size() > state_->idle && state_->threads < state_->max_threads) {
    ++state_->threads;
    try {
      state_->handles.emplace_back(pool_worker, state_);
    } catch (const std::system_error&) {
      --state_->threads;
      if (state_->threads == 0) {
        // No thread at all can be started: run the work here rather than
        // leave it queued for ever.
        auto inline_job = std::move(state_->queue.back());
        state_->queue.pop_back();
        lock.unlock();
        for (auto& thread : ended) thread.join();
        inline_job();
        return;
      }
    }
  }
  state_->work_cv.notify_one();
  lock.unlock();
  // They have left their loop: each join waits only for its thread's end.
  for (auto& thread : ended) thread.join();
}

namespace {

void pool_worker(std::shared_ptr<TaskPool::State> state) {
  current_pool = state.get();
  std::unique_lock lock(state->mutex);
  for (;;) {
    if (!state->queue.empty()) {
      auto job = std::move(state->queue.front());
      state->queue.pop_front();
      lock.unlock();
      job();
      job = nullptr;
      lock.lock();
      continue;
    }
    if (state->stopping) break;
    ++state->idle;
    bool has_work = state->work_cv.wait_for(lock, state->keep_alive, [&] {
      return !state->queue.empty() || state->stopping;
    });
    --state->idle;
    if (!has_work) break;
  }
  --state->threads;
  // Joined by the pool (the next post, or the destructor) once it has gone.
  state->ended.push_back(std::this_thread::get_id());
  state->done_cv.notify_all();
}

}  // namespace

namespace runtime_detail {

std::string exception_text(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& x) {
    return x.what();
  } catch (...) {
    return "a task ended abnormally";
  }
}

}  // namespace runtime_detail

// ---------------------------------------------------------------------------
// Game locks

GamePermit& GamePermit::operator=(GamePermit&& other) noexcept {
  if (this != &other) {
    release();
    lock_ = std::move(other.lock_);
  }
  return *this;
}

void GamePermit::release() {
  if (lock_) {
    lock_->give_back();
    lock_.reset();
  }
}

GamePermit GameLock::acquire() {
  std::unique_lock lock(mutex_);
  cv_.wait(lock, [&] { return !held_; });
  held_ = true;
  return GamePermit(shared_from_this());
}

std::optional<GamePermit> GameLock::acquire(const CancelToken& token) {
  std::unique_lock lock(mutex_);
  if (!cv_.wait(lock, token.stop_token(), [&] { return !held_; })) return std::nullopt;
  held_ = true;
  return GamePermit(shared_from_this());
}

std::optional<GamePermit> GameLock::try_acquire() {
  std::lock_guard lock(mutex_);
  if (held_) return std::nullopt;
  held_ = true;
  return GamePermit(shared_from_this());
}

bool GameLock::is_held() const {
  std::lock_guard lock(mutex_);
  return held_;
}

void GameLock::give_back() {
  {
    std::lock_guard lock(mutex_);
    held_ = false;
  }
  cv_.notify_one();
}

std::shared_ptr<GameLock> GameLocks::get(const std::string& game) {
  std::lock_guard lock(mutex_);
  auto& entry = locks_[game];
  if (!entry) entry = GameLock::create();
  return entry;
}

}  // namespace korvane
