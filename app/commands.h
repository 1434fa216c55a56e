// The page's 32 commands: the application state they take (registered once
// by the setup step), and the dispatcher that matches a request's name,
// takes the state and the arguments each command declares, runs the
// command at once on the calling (main) thread or as a task of its own, and
// answers its JSON, a CommandError, or the shell's own refusal.
//
// Thread safety: registration happens on the main thread before the first
// request; afterwards the state is read from any thread. Command tasks run
// on a pool of their own that never makes one wait for a thread, picture
// requests on a bounded one; `drain` waits for those started so far.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "app/command_error.h"
#include "app/shell.h"
#include "app/updates.h"
#include "core/launcher.h"
#include "core/runtime.h"

namespace korvane::app {

class AppState {
 public:
  AppState();
  ~AppState();

  void register_updates(std::shared_ptr<Updates> updates);
  void register_startup(StartupError error);
  void register_core(std::shared_ptr<Launcher> launcher);
  void register_tray(bool built);

  // Each is none (null) until registered.
  std::shared_ptr<Updates> updates() const;
  std::optional<StartupError> startup() const;
  std::shared_ptr<Launcher> core() const;
  std::optional<bool> tray() const;

  // Runs a command's task at once on a thread of the command pool (a new
  // one when none is idle), counted for `drain`: a command never waits for
  // another command or for a picture.
  void spawn(std::function<void()> task);
  // Runs a picture request on the picture pool, counted for `drain`: at most
  // `picture_threads` run at once, the others wait their turn there.
  void spawn_picture(std::function<void()> task);
  static constexpr size_t picture_threads = 32;
  // Waits until every task spawned so far has ended.
  void drain();

  // The long-lived loops of the application (the update loop, the event
  // forwarder); stopped when the state goes.
  void keep_loop(LoopThread loop);

  // The program's end, from the main thread: cancels the loops and
  // everything the launcher runs (its job, loops, requests, verifies),
  // without waiting for any of it.
  void close();
  // Waits until every task and loop, the launcher's included, has ended, at
  // most until `deadline`; true when all have. Main thread.
  bool wait_closed(Clock::time_point deadline);

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<Updates> updates_;
  std::optional<StartupError> startup_;
  std::shared_ptr<Launcher> core_;
  std::optional<bool> tray_;

  void submit(TaskPool& pool, std::function<void()> task);

  std::mutex tasks_mutex_;
  std::condition_variable tasks_done_;
  size_t tasks_running_ = 0;
  std::vector<LoopThread> loops_;
  std::unique_ptr<TaskPool> commands_;
  std::unique_ptr<TaskPool> pictures_;
};

// The body of set_settings: the login item first when autostart changes,
// then settings.json; the login item is set back when saving fails.
std::expected<void, CommandError> apply_settings(Shell& app, Launcher& core, Settings settings);

// Answers the request when its name is one of the 32 commands (at once for
// the synchronous ones, from a task for the others) and returns true;
// false for any other name, nothing answered.
bool dispatch(AppState& state, Shell& app, CommandRequest request);

// Every command name, in the order of the page's bridge.
const std::vector<std::string_view>& command_names();

}  // namespace korvane::app
