// A window shell without a window: every call of the application is
// reported as one JSON line (`{"shell":"show"}`, `{"event":"core",...}`),
// the login item is the real XDG autostart file, and a tray exists only
// when asked for. It serves the command harness and the application's
// tests, which read what a real window would have been asked to do.
//
// Thread safety: any thread; lines are written whole, one at a time.
#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "app/shell.h"

namespace korvane::app {

class HeadlessShell : public Shell {
 public:
  using LineSink = std::function<void(const std::string& line)>;

  HeadlessShell(bool with_tray, LineSink sink, std::unique_ptr<update::Updater> updater = nullptr);
  ~HeadlessShell() override;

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

  // Writes one line through the sink.
  void write_line(const std::string& line);
  // Runs the work handed to run_on_main so far (the harness's main thread).
  void run_main_work();
  // The exit code once quit or restart was asked for.
  std::optional<int> exit_requested() const;

 private:
  void report(std::string_view operation, std::string extra = {});

  const bool with_tray_;
  LineSink sink_;
  std::unique_ptr<update::Updater> updater_;
  mutable std::mutex mutex_;
  bool visible_ = false;
  std::optional<int> exit_code_;
  std::deque<std::function<void()>> main_work_;
};

// An updater for builds without one: every call fails with one text.
std::unique_ptr<update::Updater> unavailable_updater();

}  // namespace korvane::app
