// The desktop application: the program's start-up values worked out from
// the environment (`read_entry`), and `App`, the handlers the window shell
// calls (setup, window and tray events, the page's commands, the picture
// scheme, the run loop's end). One App per process, made by the program's
// entry after the shell exists and before its run loop starts.
//
// Thread safety: the handlers run on the main thread (ShellHandlers); the
// state registered by `setup` is set once there before the first request
// is handled, and read from any thread afterwards.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/shell.h"
#include "app/updates.h"
#include "core/config.h"

namespace korvane::app {

class AppState;

// What the entry works out before the shell is assembled.
struct Entry {
  // The updater's verification key after trimming; none: self-update off.
  std::optional<std::string> updater_key;
  std::string service;
  UpdateSource update_source;
  // The launcher's data folder; none when the configuration cannot be made.
  std::optional<std::filesystem::path> data_dir;
  // KORVANE_DATA_DIR is set (and not empty): no single-instance guard.
  bool custom_data_dir = false;
};

// The built-in verification key of the self-updater (a minisign public-key
// file in standard base64, 152 characters); KORVANE_UPDATER_KEY replaces it.
extern const std::string_view builtin_updater_key;

// Steps 1 to 5 of the start: reads the environment, creates
// KORVANE_DATA_DIR when set (a failure is ignored), and decides the update
// source with the probe in `install_folder` (none for package kinds without
// one).
Entry read_entry(const EnvLookup& env, const std::optional<std::filesystem::path>& install_folder);

class App : public ShellHandlers {
 public:
  // `args`: the program's arguments after its name. `env` is read again
  // by the launcher's start (the same lookup as `read_entry`'s).
  App(Shell& shell, Entry entry, std::vector<std::string> args, EnvLookup env = process_env);
  ~App() override;

  void setup() override;
  void on_focus_gained() override;
  bool on_close_requested() override;
  void on_tray_menu(std::string_view id) override;
  void on_tray_left_click() override;
  void on_second_instance() override;
  // Cancels every job, request and loop, then installs a pending update.
  void on_exit() override;
  bool wind_down(std::chrono::steady_clock::time_point deadline) override;
  bool invoke(CommandRequest request) override;
  void scheme_request(std::string path, SchemeResponder respond) override;

  // The update loop's wait between checks (an hour); set before `setup`.
  void set_update_period(Duration period) { update_period_ = period; }
  // An authority the launcher's HTTP client trusts besides the system's
  // (tests and the demo against a service with a certificate of its own);
  // set before `setup`. Never taken from the environment.
  void set_extra_ca_file(std::string path) { extra_ca_file_ = std::move(path); }

  // Waits until every command task and scheme request started so far has
  // answered (the harness's end of input).
  void drain();

 private:
  Shell& shell_;
  Entry entry_;
  std::vector<std::string> args_;
  EnvLookup env_;
  Duration update_period_ = std::chrono::seconds(3600);
  std::string extra_ca_file_;
  std::shared_ptr<AppState> state_;
};

}  // namespace korvane::app
