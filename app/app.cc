/*
 * Turns the environment into start-up values and passes the shell's callbacks on to the launcher
 * core, the updater and the desktop helpers. setup fills the shared AppState and the later
 * handlers read from it, so a handler that finds no core does nothing or goes on without one.
 * Refreshes, pictures and update checks run away from the main thread as tasks or kept loops. At
 * the end on_exit tells transfers, loops and launcher to stop, and wind_down then waits for them
 * up to a deadline.
 */
#include "app/app.h"

#include <algorithm>
#include <system_error>

#include "app/commands.h"
#include "app/desktop.h"
#include "app/images.h"
#include "app/refresh.h"
#include "core/launcher.h"
#include "proto/utf8.h"

namespace korvane::app {

// A key whose secret half was never kept: nothing verifies against it until
// the maker puts its own key here (KORVANE_UPDATER_KEY replaces it).
const std::string_view builtin_updater_key =
    "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgRTU5REQyREVEMEUzMDYxNQpSV1FWQnVQUTN0S2Q1"
    "VjIzWVJkbTQ1bDdDQ3J3bU5DR1JzQzFIYS9sWFgxRHFNMk1xWDFNZCtUSwo=";

Entry read_entry(const EnvLookup& env, const std::optional<std::filesystem::path>& install_folder) {
  Entry entry;
  // An empty KORVANE_DATA_DIR counts as unset: no folder is made and custom_data_dir stays false.
  if (auto dir = env("KORVANE_DATA_DIR"); dir && !dir->empty()) {
    entry.custom_data_dir = true;
    std::error_code ignored;
    std::filesystem::create_directories(*dir, ignored);
  }
  // The built-in key is used only when the variable is absent. A variable set to white space trims
  // to nothing, which leaves updater_key empty and self-update off.
  std::string key = env("KORVANE_UPDATER_KEY").value_or(std::string(builtin_updater_key));
  std::string trimmed(trim_white_space(key));
  if (!trimmed.empty()) entry.updater_key = std::move(trimmed);
  entry.service = env("KORVANE_SERVICE").value_or(std::string(builtin_service_url));
  entry.update_source = updates::endpoint(entry.updater_key, entry.service, install_folder);
  if (auto config = config_from_env(env)) entry.data_dir = config->data_dir;
  return entry;
}

App::App(Shell& shell, Entry entry, std::vector<std::string> args, EnvLookup env)
    : shell_(shell),
      entry_(std::move(entry)),
      args_(std::move(args)),
      env_(std::move(env)),
      state_(std::make_shared<AppState>()) {}

App::~App() = default;

void App::setup() {
  // Registered before the launcher starts, so the update commands still work when that start fails
  // below.
  auto updates = std::make_shared<Updates>(entry_.update_source, entry_.data_dir);
  state_->register_updates(updates);
  state_->keep_loop(LoopThread([this, updates](CancelToken token) {
    updates::update_loop(shell_, *updates, update_period_, token);
  }));

  auto launcher = launcher_from_env(env_, extra_ca_file_);
  if (!launcher) {
    // The core stays unregistered on this path, so commands that need it are refused while
    // startup_error can still tell the page why.
    state_->register_startup(command_error(launcher.error()));
    state_->register_tray(false);
    desktop::show_main_window(shell_);
    return;
  }
  std::shared_ptr<Launcher> core = std::move(*launcher);
  state_->register_startup(std::nullopt);
  state_->register_core(core);
  const bool tray = desktop::build_tray(shell_);
  state_->register_tray(tray);

  const bool marker_taken = entry_.data_dir && desktop::take_show_on_start(*entry_.data_dir);
  const bool minimized = std::ranges::find(args_, "--minimized") != args_.end();
  // --minimized hides the window only when there is a tray to open it from; a marker left by an
  // update restart overrides it.
  if (marker_taken || !(tray && minimized)) desktop::show_main_window(shell_);

  (void)desktop::sync_autostart(shell_, core->settings().autostart);

  // The receiver exists before the start-up refresh publishes anything.
  auto events = std::make_shared<Launcher::EventReceiver>(core->subscribe());
  state_->keep_loop(LoopThread([this, events](CancelToken token) {
    forward_core_events(shell_, std::move(*events), token);
  }));
  state_->spawn([core] { refresh_on_start(core); });
}

void App::on_focus_gained() {
  if (auto core = state_->core()) state_->spawn([core] { refresh_on_focus(core); });
}

// Returns true when the window was hidden instead of closed. Without a core, or without a built
// tray, the answer is false.
bool App::on_close_requested() {
  auto core = state_->core();
  if (!core) return false;
  if (core->settings().close_to_tray && state_->tray().value_or(false)) {
    shell_.hide_window();
    return true;
  }
  return false;
}

void App::on_tray_menu(std::string_view id) {
  if (id == "open") {
    desktop::show_main_window(shell_);
  } else if (id == "quit") {
    shell_.quit(0);
  }
}

void App::on_tray_left_click() { desktop::show_main_window(shell_); }

void App::on_second_instance() { desktop::show_main_window(shell_); }

void App::on_exit() {
  // Quit ends the program now: nothing that runs is awaited. A cancelled
  // install job leaves its partial files and staging as an interrupted one
  // would, and the next start goes on from there.
  shell_.updater().cancel_transfers();
  state_->close();
  // Passing true installs without a relaunch. The result is dropped because the program is ending
  // either way.
  if (auto updates = state_->updates()) (void)updates::install(shell_, *updates, true);
}

bool App::wind_down(std::chrono::steady_clock::time_point deadline) { return state_->wait_closed(deadline); }

bool App::invoke(CommandRequest request) { return dispatch(*state_, shell_, std::move(request)); }

void App::scheme_request(std::string path, SchemeResponder respond) {
  auto core = state_->core();
  state_->spawn_picture([core = std::move(core), path = std::move(path), respond = std::move(respond)] {
    respond(images::serve(core, path));
  });
}

void App::drain() { state_->drain(); }

}  // namespace korvane::app
