// The window shell as the application sees it: one port for everything the
// application asks of the window, the tray, the system and the updater
// (`Shell`), and the handlers through which the shell hands the page's
// requests and the window's, tray's and run loop's events to the
// application (`ShellHandlers`). The GTK shell (app/gtk_shell.*) serves the
// program; the headless shell (app/headless_shell.*) serves the command
// harness and the tests.
//
// Thread safety: `send_event`, `run_on_main` and every responder may be
// called from any thread; every other `Shell` operation and every handler
// runs on the main thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/updater.h"

namespace korvane::app {

// What a command request is answered with. `ok`: the answer's JSON text;
// `error`: the JSON object of a CommandError (the page reads it as
// {code, message}); `rejected`: the shell's own refusal, a plain text.
struct CommandReply {
  enum class Kind { ok, error, rejected };
  Kind kind = Kind::ok;
  std::string body;

  static CommandReply answer(std::string json) { return {Kind::ok, std::move(json)}; }
  static CommandReply failure(std::string error_json) { return {Kind::error, std::move(error_json)}; }
  static CommandReply refusal(std::string text) { return {Kind::rejected, std::move(text)}; }
  bool operator==(const CommandReply&) const = default;
};

// Takes exactly one reply; callable from any thread.
using CommandResponder = std::function<void(CommandReply)>;

// One command request of the page: the name as sent, the arguments as the
// JSON text of one object (as the page wrote it), and the responder.
struct CommandRequest {
  std::string name;
  std::string args;
  CommandResponder respond;
};

// The answer to a request of the picture scheme.
struct SchemeResponse {
  int status = 404;
  std::string content_type;   // empty for none
  std::string cache_control;  // empty for none
  std::string body;
};
using SchemeResponder = std::function<void(SchemeResponse)>;

// The tray icon: id, tooltip and the menu's items (id, text) in order.
struct TrayConfig {
  std::string id;
  std::string tooltip;
  std::vector<std::pair<std::string, std::string>> items;
};

class Shell {
 public:
  virtual ~Shell() = default;

  // Sends a named event with its JSON payload to every listener of the
  // page, in call order. A failure is dropped.
  virtual void send_event(std::string_view name, std::string payload) = 0;

  // Steps on the main window; each one's failure is dropped.
  virtual void restore_window() = 0;
  virtual void show_window() = 0;
  virtual void focus_window() = 0;
  virtual void hide_window() = 0;
  virtual bool window_visible() = 0;

  // Builds the tray icon; false when there is none (no tray host, or the
  // build failed). The shell reports menu choices and left clicks through
  // the handlers.
  virtual bool build_tray(const TrayConfig& tray) = 0;

  // Ends the run loop (the exit handler runs first); the process then ends
  // with `code`.
  virtual void quit(int code) = 0;
  // Ends the run loop as `quit(0)` does and then starts the program file
  // again with the same arguments.
  virtual void restart() = 0;

  // Opens a folder in the system's file manager; the failure's text.
  virtual std::expected<void, std::string> open_folder(const std::filesystem::path& folder) = 0;

  // The login item that starts the program when the user signs in.
  virtual std::expected<bool, std::string> login_item_exists() = 0;
  virtual std::expected<void, std::string> add_login_item() = 0;
  virtual std::expected<void, std::string> remove_login_item() = 0;

  // Runs `work` on the main thread, after the event being handled.
  virtual void run_on_main(std::function<void()> work) = 0;

  // The self-updater service.
  virtual update::Updater& updater() = 0;
};

// What the shell hands to the application; all on the main thread.
class ShellHandlers {
 public:
  virtual ~ShellHandlers() = default;
  // Once, when the run loop is ready and the hidden main window exists.
  virtual void setup() = 0;
  // The main window gained the focus.
  virtual void on_focus_gained() = 0;
  // The main window is asked to close: true keeps it open (hidden by the
  // handler), false lets the close proceed (which ends the run loop).
  virtual bool on_close_requested() = 0;
  // A tray menu item was chosen, by its id.
  virtual void on_tray_menu(std::string_view id) = 0;
  // The tray icon's left button was released over it.
  virtual void on_tray_left_click() = 0;
  // Another start of the program handed itself over to this one.
  virtual void on_second_instance() = 0;
  // The run loop is ending (before any restart the shell was asked for).
  virtual void on_exit() = 0;
  // After the run loop and `on_exit`: waits, at most until `deadline`, for
  // the work still running to end; false when some still runs, and the
  // process must then end without destroying the handlers.
  virtual bool wind_down(std::chrono::steady_clock::time_point deadline) = 0;
  // A command request of the page; false when the name is no command (the
  // shell then refuses it in its own words).
  virtual bool invoke(CommandRequest request) = 0;
  // A request of the picture scheme: the path of its URI, before any "?".
  virtual void scheme_request(std::string path, SchemeResponder respond) = 0;
};

}  // namespace korvane::app
