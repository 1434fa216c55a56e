/*
 * Stands in for a desktop window shell by writing each window, tray or exit request as one JSON
 * line to a caller-supplied sink. Visibility, the exit code and the queue of main-thread work sit
 * behind one mutex, which also covers the sink call. Queued work runs only when run_main_work is
 * called, and a quit or restart is just recorded for exit_requested to return.
 */
#include "app/headless_shell.h"

#include <sys/stat.h>

#include <cerrno>
#include <system_error>

#include "app/autostart.h"
#include "proto/error.h"
#include "proto/json.h"

namespace korvane::app {

namespace {

std::string json_text(std::string_view text) {
  json::Writer w(false);
  w.string(text);
  return std::move(w.out());
}

// Answers each call with the same error text, so callers take their ordinary failure path; the
// chunk sink is never called.
class UnavailableUpdater : public update::Updater {
 public:
  update::Outcome<std::optional<update::Release>> check(const update::CheckSettings&) override {
    return std::unexpected(kText);
  }
  update::Outcome<std::vector<uint8_t>> download(const update::Release&,
                                                 const update::ChunkSink&) override {
    return std::unexpected(kText);
  }
  update::Outcome<void> install(const update::Release&, std::span<const uint8_t>, bool) override {
    return std::unexpected(kText);
  }

 private:
  static constexpr const char* kText = "this build has no self-updater";
};

}  // namespace

std::unique_ptr<update::Updater> unavailable_updater() { return std::make_unique<UnavailableUpdater>(); }

// A null updater is replaced here, so updater() can dereference without a check.
HeadlessShell::HeadlessShell(bool with_tray, LineSink sink, std::unique_ptr<update::Updater> updater)
    : with_tray_(with_tray),
      sink_(std::move(sink)),
      updater_(updater ? std::move(updater) : unavailable_updater()) {}

HeadlessShell::~HeadlessShell() = default;

void HeadlessShell::write_line(const std::string& line) {
  std::lock_guard lock(mutex_);
  sink_(line);
}

// `extra` is spliced in unescaped, so it must be empty or start with a comma and hold finished
// JSON members: quit(3) passes ,"code":3 and the line becomes {"shell":"quit","code":3}.
void HeadlessShell::report(std::string_view operation, std::string extra) {
  write_line("{\"shell\":" + json_text(operation) + extra + "}");
}

// `payload` must already be JSON text; an empty string would leave the line unparsable.
void HeadlessShell::send_event(std::string_view name, std::string payload) {
  write_line("{\"event\":" + json_text(name) + ",\"payload\":" + payload + "}");
}

void HeadlessShell::restore_window() { report("restore"); }

void HeadlessShell::show_window() {
  {
    // The inner scope releases the mutex before report, because write_line locks it again.
    std::lock_guard lock(mutex_);
    visible_ = true;
  }
  report("show");
}

void HeadlessShell::focus_window() { report("focus"); }

void HeadlessShell::hide_window() {
  {
    std::lock_guard lock(mutex_);
    visible_ = false;
  }
  report("hide");
}

bool HeadlessShell::window_visible() {
  std::lock_guard lock(mutex_);
  return visible_;
}

bool HeadlessShell::build_tray(const TrayConfig& tray) {
  report("tray", ",\"id\":" + json_text(tray.id) + ",\"built\":" + (with_tray_ ? "true" : "false"));
  return with_tray_;
}

void HeadlessShell::quit(int code) {
  {
    std::lock_guard lock(mutex_);
    // The first request wins: quit(3) then quit(0) reports both, yet exit_requested keeps
    // answering 3.
    if (!exit_code_) exit_code_ = code;
  }
  report("quit", ",\"code\":" + std::to_string(code));
}

void HeadlessShell::restart() {
  {
    std::lock_guard lock(mutex_);
    if (!exit_code_) exit_code_ = 0;
  }
  report("restart");
}

std::expected<void, std::string> HeadlessShell::open_folder(const std::filesystem::path& folder) {
  // Reported before the checks, so the line appears even when the folder is missing or is a plain
  // file.
  report("open_folder", ",\"path\":" + json_text(path_text(folder)));
  struct stat st{};
  if (::stat(folder.c_str(), &st) != 0) return std::unexpected(std::generic_category().message(errno));
  if (!S_ISDIR(st.st_mode)) return std::unexpected(std::generic_category().message(ENOTDIR));
  return {};
}

std::expected<bool, std::string> HeadlessShell::login_item_exists() { return autostart_exists(); }

std::expected<void, std::string> HeadlessShell::add_login_item() {
  report("login_item", ",\"on\":true");
  return add_autostart(running_program());
}

std::expected<void, std::string> HeadlessShell::remove_login_item() {
  report("login_item", ",\"on\":false");
  return remove_autostart();
}

void HeadlessShell::run_on_main(std::function<void()> work) {
  std::lock_guard lock(mutex_);
  main_work_.push_back(std::move(work));
}

void HeadlessShell::run_main_work() {
  for (;;) {
    std::function<void()> work;
    {
      std::lock_guard lock(mutex_);
      if (main_work_.empty()) return;
      work = std::move(main_work_.front());
      main_work_.pop_front();
    }
    // Runs unlocked, so work may call the shell or queue more; what it queues runs in this same
    // call.
    work();
  }
}

std::optional<int> HeadlessShell::exit_requested() const {
  std::lock_guard lock(mutex_);
  return exit_code_;
}

update::Updater& HeadlessShell::updater() { return *updater_; }

}  // namespace korvane::app
