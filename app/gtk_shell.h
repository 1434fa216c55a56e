// The window shell of the program on Linux: one GTK 3 window holding a
// WebKitGTK 4.1 view of the embedded page at korvane://localhost/, the
// picture scheme krvn://localhost/, the page's shell object and its two
// message channels, the tray (libayatana-appindicator3, only when a
// StatusNotifier host is on the session bus), the login item (the XDG
// autostart file), the folder opener (GIO) and the run loop. GTK and WebKit
// headers stay inside the gtk_*.cc files.
//
// Thread safety: made, run and dropped on the main thread. `send_event`,
// `run_on_main`, `second_instance` and every responder may be called from
// any thread: they go through one queue to the main thread, which runs them
// in the order they were called.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/context/context.h"
#include "app/shell.h"

namespace korvane::app {

struct GtkShellOptions {
  // The program's command line, its name first: what a restart starts again.
  std::vector<std::string> argv;
  // The program file as it was at start-up: the file a restart starts
  // again (an update has put the new program there) and the login item
  // names. None: the running program's file, as the system tells it now.
  std::optional<std::filesystem::path> program_file;
  // Runs just before a restart replaces the process (the single-instance
  // guard is released there).
  std::function<void()> before_restart;
  // The self-updater; none: every call fails saying this build cannot
  // update itself.
  std::unique_ptr<update::Updater> updater;
  // Test programs only: the page probe `probe_script` is injected after the
  // shell object, and what it posts on its channel "korvaneProbe" is
  // printed on standard output.
  bool page_probe = false;
  std::string probe_script;
};

class GtkShell : public Shell {
 public:
  // Opens the display and builds the hidden main window from `context`
  // (which must outlive the shell); the error's text when that fails.
  static std::expected<std::unique_ptr<GtkShell>, std::string> create(
      const context::AppContext& context, GtkShellOptions options);
  ~GtkShell() override;

  // Runs the loop with `handlers` until the program ends: setup first, then
  // the page is loaded. Returns the exit code. After a restart was asked for
  // it does not return: the program file starts again in this process.
  int run(ShellHandlers& handlers);

  // The single-instance guard's report of a later start; any thread.
  void second_instance();

  void send_event(std::string_view name, std::string payload) override;
  void restore_window() override;
  void show_window() override;
  void focus_window() override;
  void hide_window() override;
  bool window_visible() override;
  bool build_tray(const TrayConfig& tray) override;
  void quit(int code) override;
  void restart() override;
  std::expected<void, std::string> open_folder(const std::filesystem::path& folder) override;
  std::expected<bool, std::string> login_item_exists() override;
  std::expected<void, std::string> add_login_item() override;
  std::expected<void, std::string> remove_login_item() override;
  void run_on_main(std::function<void()> work) override;
  update::Updater& updater() override;

  struct Impl;

 private:
  explicit GtkShell(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace korvane::app
