/*
 * Answers the page's commands and owns the state and tasks behind them. dispatch finds the name in
 * a fixed table and runs the body on the caller's thread or as a task of AppState. A body takes
 * its state and arguments through Call, where the first one that cannot be taken becomes a
 * refusal, a different kind of reply from the failure that carries a CommandError. AppState guards
 * the registered values with one mutex and the count of running tasks with another.
 */
#include "app/commands.h"

#include <fmt/format.h>

#include <array>

#include "app/desktop.h"
#include "app/raw_json.h"
#include "app/refresh.h"
#include "core/verify.h"

namespace korvane::app {

// ---- application state ----

// Commands are few and each is a person's action: every one gets a thread
// at once. Pictures come by the hundred when a library page opens; a bound
// keeps that from becoming hundreds of threads and connections, and the
// rest wait in the picture pool's own queue.
AppState::AppState()
    : commands_(std::make_unique<TaskPool>(TaskPool::unbounded)),
      pictures_(std::make_unique<TaskPool>(picture_threads)) {}

// The order matters. All loops are told to stop before the first is destroyed, so none is left
// running while another ends. The drain comes before the pools go because the wrapper around each
// task still uses this object's counter and mutex.
AppState::~AppState() {
  for (auto& loop : loops_) loop.cancel();
  loops_.clear();
  drain();
  commands_.reset();
  pictures_.reset();
}

// As with the other register functions, the first value stays and a later one is ignored, so what
// a reader has once seen registered does not change.
void AppState::register_updates(std::shared_ptr<Updates> updates) {
  std::lock_guard lock(mutex_);
  if (!updates_) updates_ = std::move(updates);
}
void AppState::register_startup(StartupError error) {
  std::lock_guard lock(mutex_);
  // This fills the outer optional even when `error` is empty. "Not registered yet" and "started
  // without an error" therefore stay apart, which the startup_error command relies on.
  if (!startup_) startup_ = std::move(error);
}
void AppState::register_core(std::shared_ptr<Launcher> launcher) {
  std::lock_guard lock(mutex_);
  if (!core_) core_ = std::move(launcher);
}
void AppState::register_tray(bool built) {
  std::lock_guard lock(mutex_);
  if (!tray_) tray_ = built;
}
std::shared_ptr<Updates> AppState::updates() const {
  std::lock_guard lock(mutex_);
  return updates_;
}
std::optional<StartupError> AppState::startup() const {
  std::lock_guard lock(mutex_);
  return startup_;
}
// Returns a copy of the pointer made under the lock, so the caller keeps the launcher alive while
// using it without holding the mutex.
std::shared_ptr<Launcher> AppState::core() const {
  std::lock_guard lock(mutex_);
  return core_;
}
std::optional<bool> AppState::tray() const {
  std::lock_guard lock(mutex_);
  return tray_;
}

void AppState::spawn(std::function<void()> task) { submit(*commands_, std::move(task)); }

void AppState::spawn_picture(std::function<void()> task) { submit(*pictures_, std::move(task)); }

void AppState::submit(TaskPool& pool, std::function<void()> task) {
  {
    // Counted before the pool sees the task, so drain cannot find zero while a task is still
    // waiting in a queue.
    std::lock_guard lock(tasks_mutex_);
    ++tasks_running_;
  }
  pool.submit([this, task = std::move(task)] {
    try {
      task();
    } catch (...) {
      // A task answers before it ends; nothing may escape into the pool.
    }
    // The lock is held across the notification. A thread waiting in drain cannot go on, and
    // perhaps destroy this object, before notify_all has returned.
    std::lock_guard lock(tasks_mutex_);
    if (--tasks_running_ == 0) tasks_done_.notify_all();
  });
}

// Waits for command and picture tasks alike, since both pools share one count, and has no time
// limit.
void AppState::drain() {
  std::unique_lock lock(tasks_mutex_);
  tasks_done_.wait(lock, [&] { return tasks_running_ == 0; });
}

// The list of loops has no lock of its own, so adding to it must not overlap with close or
// wait_closed.
void AppState::keep_loop(LoopThread loop) { loops_.push_back(std::move(loop)); }

// Asks the loops and the launcher to stop but does not wait for tasks; wait_closed does the
// waiting.
void AppState::close() {
  for (auto& loop : loops_) loop.cancel();
  if (auto launcher = core()) launcher->close();
}

// Tasks, loops and launcher are waited for in turn against one point in time, so the whole wait
// does not grow with their number. The first that is late ends it with false. When no launcher was
// registered, the finished tasks and loops are enough for true.
bool AppState::wait_closed(Clock::time_point deadline) {
  {
    std::unique_lock lock(tasks_mutex_);
    if (!tasks_done_.wait_until(lock, deadline, [&] { return tasks_running_ == 0; })) return false;
  }
  for (const auto& loop : loops_) {
    if (!loop.wait_until(deadline)) return false;
  }
  auto launcher = core();
  return !launcher || launcher->wait_closed(deadline);
}

// ---- taking parameters ----

namespace {

using Arguments = RawMembers;

CommandReply error_reply(const CommandError& error) {
  return CommandReply::failure(json::to_json(error));
}
CommandReply error_reply(const CoreError& error) { return error_reply(command_error(error)); }

template <typename T>
CommandReply answer(const T& value) {
  auto text = json::write(value, false);
  // A value that cannot be written as JSON is answered as an io error, so the page still gets a
  // reply.
  if (!text) return error_reply(CoreError::io(text.error().text()));
  return CommandReply::answer(std::move(*text));
}

CommandReply null_answer() { return CommandReply::answer("null"); }

template <typename T>
CommandReply answer(const Result<T>& result) {
  if (!result) return error_reply(result.error());
  return answer(*result);
}

// Success here has no value to send, so the page receives null.
CommandReply answer(const Status& status) {
  if (!status) return error_reply(status.error());
  return null_answer();
}

// One request being served: hands out the state and the arguments in the
// order a command takes them; the first that cannot be taken leaves the
// shell's refusal in `refusal`.
class Call {
 public:
  Call(AppState& state, Shell& app, std::string_view name, std::string_view args)
      : state_(state), app_(app), name_(name), args_text_(args) {}

  Shell& app() { return app_; }

  std::shared_ptr<Launcher> core() {
    auto core = state_.core();
    if (!core) refuse_state("core");
    return core;
  }
  std::shared_ptr<Updates> updates() {
    auto updates = state_.updates();
    if (!updates) refuse_state("updates");
    return updates;
  }
  std::optional<StartupError> startup() {
    auto startup = state_.startup();
    if (!startup) refuse_state("startup");
    return startup;
  }

  template <typename T>
  std::optional<T> arg(std::string_view key) {
    // Once something was refused nothing more is taken, so the reply names the first problem and
    // not a later one.
    if (refusal) return std::nullopt;
    if (!parse_arguments()) return std::nullopt;
    auto found = arguments_.find(std::string(key));
    if (found == arguments_.end()) {
      // A missing key is refused whatever T is. check_username therefore needs `invite` among its
      // arguments even though its type is optional.
      refusal = fmt::format("command {} missing required key {}", name_, key);
      return std::nullopt;
    }
    auto value = json::from_json<T>(found->second.text);
    if (!value) {
      refusal = fmt::format("invalid args `{}` for command `{}`: {}", key, name_, value.error().text());
      return std::nullopt;
    }
    return std::move(*value);
  }

  CommandReply refused() const { return CommandReply::refusal(refusal.value_or("refused")); }

  std::optional<std::string> refusal;

 private:
  void refuse_state(std::string_view what) {
    // Keeps an earlier refusal, for the same reason as in `arg`.
    if (!refusal) refusal = fmt::format("state not managed for field `{}` on command `{}`", what, name_);
  }
  bool parse_arguments() {
    // The text is parsed when the first argument is asked for and then kept. A command without
    // arguments, such as account, never looks at it, so malformed text does not stop that command.
    if (parsed_) return true;
    auto members = json::from_json<Arguments>(args_text_);
    if (!members) {
      refusal = fmt::format("invalid args for command `{}`: {}", name_, members.error().text());
      return false;
    }
    arguments_ = std::move(*members);
    parsed_ = true;
    return true;
  }

  AppState& state_;
  Shell& app_;
  // Both views borrow, one from the command table and one from the request, so a Call must not
  // outlive them; run keeps them alive around the body.
  std::string_view name_;
  std::string_view args_text_;
  bool parsed_ = false;
  Arguments arguments_;
};

// Takes the launcher and one text argument, or ends the command refused.
#define TAKE_CORE(call)                         \
  auto core = (call).core();                    \
  if (!core) return (call).refused()
// Declares `name` as the optional itself, which is why the bodies write *code or *game. It expands
// to several statements with a return among them, so it belongs directly in a function's block and
// not behind a bare `if`.
#define TAKE_ARG(call, type, name, key)         \
  auto name = (call).template arg<type>(key);   \
  if (!name) return (call).refused()

// ---- the commands ----

CommandReply startup_error(Call& c) {
  auto startup = c.startup();
  if (!startup) return c.refused();
  // Three outcomes: refused above when setup has registered nothing yet, null when the launcher
  // started, and the kept error otherwise.
  if (!*startup) return null_answer();
  return answer(**startup);
}

CommandReply account(Call& c) {
  TAKE_CORE(c);
  return answer(core->account());
}

CommandReply sign_in(Call& c) {
  TAKE_CORE(c);
  return answer(core->refresh_account());
}

CommandReply check_code(Call& c) {
  TAKE_CORE(c);
  TAKE_ARG(c, std::string, code, "code");
  return answer(core->api()->check_code(*code));
}

CommandReply check_username(Call& c) {
  TAKE_CORE(c);
  TAKE_ARG(c, std::string, name, "name");
  TAKE_ARG(c, std::optional<std::string>, invite, "invite");
  // The inner optional is turned into an optional view. The view points into `invite`, which lives
  // until the call has returned.
  std::optional<std::string_view> invite_view;
  if (*invite) invite_view = **invite;
  return answer(core->api()->check_username(*name, invite_view));
}

CommandReply register_profile(Call& c) {
  TAKE_CORE(c);
  TAKE_ARG(c, std::string, invite, "invite");
  TAKE_ARG(c, std::string, username, "username");
  return answer(core->register_profile(*invite, *username));
}

CommandReply redeem(Call& c) {
  TAKE_CORE(c);
  TAKE_ARG(c, std::string, code, "code");
  return answer(core->redeem(*code));
}

CommandReply me(Call& c) {
  TAKE_CORE(c);
  return answer(core->me());
}

CommandReply rename(Call& c) {
  TAKE_CORE(c);
  TAKE_ARG(c, std::string, username, "username");
  return answer(core->rename(*username));
}

CommandReply rename_device(Call& c) {
  TAKE_CORE(c);
  TAKE_ARG(c, std::string, name, "name");
  return answer(core->rename_device(*name));
}

CommandReply set_picture(Call& c) {
  TAKE_CORE(c);
  TAKE_ARG(c, std::vector<uint8_t>, image, "image");
  return answer(core->set_picture(std::move(*image)));
}

CommandReply clear_picture(Call& c) {
  TAKE_CORE(c);
  return answer(core->clear_picture());
}

CommandReply link_code(Call& c) {
  TAKE_CORE(c);
  return answer(core->create_link_code());
}

CommandReply remove_device(Call& c) {
  TAKE_CORE(c);
  TAKE_ARG(c, int64_t, id, "id");
  return answer(core->remove_device(*id));
}

CommandReply settings(Call& c) {
  TAKE_CORE(c);
  return answer(core->settings());
}

CommandReply set_settings(Call& c) {
  TAKE_CORE(c);
  TAKE_ARG(c, Settings, settings, "settings");
  auto applied = apply_settings(c.app(), *core, std::move(*settings));
  if (!applied) return error_reply(applied.error());
  return null_answer();
}

CommandReply catalog(Call& c) {
  TAKE_CORE(c);
  return answer(core->catalog());
}

CommandReply refresh_catalog(Call& c) {
  TAKE_CORE(c);
  return answer(core->refresh_catalog());
}

CommandReply statuses(Call& c) {
  TAKE_CORE(c);
  auto all = core->statuses_json();
  if (!all) return error_reply(all.error());
  // The statuses arrive as finished JSON text and are passed on as they are, without a second
  // round of writing.
  return CommandReply::answer(std::move(*all));
}

CommandReply queue(Call& c) {
  TAKE_CORE(c);
  QueueState state;
  state.games = core->queue();
  state.paused = core->is_paused();
  return answer(state);
}

CommandReply install(Call& c) {
  TAKE_CORE(c);
  TAKE_ARG(c, std::string, game, "game");
  return answer(core->install(*game));
}

CommandReply pause(Call& c) {
  TAKE_CORE(c);
  core->pause();
  return null_answer();
}

CommandReply resume(Call& c) {
  TAKE_CORE(c);
  core->resume();
  return null_answer();
}

CommandReply play(Call& c) {
  TAKE_CORE(c);
  TAKE_ARG(c, std::string, game, "game");
  return answer(core->play(*game));
}

CommandReply stop(Call& c) {
  TAKE_CORE(c);
  TAKE_ARG(c, std::string, game, "game");
  return answer(core->stop(*game));
}

CommandReply verify(Call& c) {
  TAKE_CORE(c);
  TAKE_ARG(c, std::string, game, "game");
  VerifyProgress sink(*core, *game);
  return answer(core->verify(*game, sink));
}

CommandReply uninstall(Call& c) {
  TAKE_CORE(c);
  TAKE_ARG(c, std::string, game, "game");
  return answer(core->uninstall(*game));
}

CommandReply latest_notes(Call& c) {
  TAKE_CORE(c);
  TAKE_ARG(c, std::string, game, "game");
  return answer(core->latest_notes(*game));
}

CommandReply open_folder(Call& c) {
  TAKE_CORE(c);
  TAKE_ARG(c, std::string, game, "game");
  // Three different failures are possible: the status lookup's own error, not_installed for a game
  // without an installation, and io with the shell's text when the folder does not open.
  auto status = core->status(*game);
  if (!status) return error_reply(status.error());
  if (!status->installed) return error_reply(CoreError::NotInstalled{*game});
  auto opened = c.app().open_folder(status->installed->folder);
  if (!opened) return error_reply(CommandError{"io", opened.error()});
  return null_answer();
}

CommandReply update_status(Call& c) {
  auto updates = c.updates();
  if (!updates) return c.refused();
  return answer(updates->status());
}

CommandReply check_update(Call& c) {
  auto updates = c.updates();
  if (!updates) return c.refused();
  return answer(updates::check(c.app(), *updates));
}

// The one command that may give no answer: the program restarts instead.
std::optional<CommandReply> restart_to_update(Call& c) {
  auto updates = c.updates();
  if (!updates) return c.refused();
  // Here false asks for the install that starts the program again; on_exit passes true for the one
  // that does not.
  auto installed = updates::install(c.app(), *updates, false);
  if (!installed) return error_reply(CommandError{"update_failed", installed.error()});
  // No update was ready, so the program stays up and the page gets null.
  if (!*installed) return null_answer();
  c.app().restart();
  // After the restart request there is no reply: run sees the empty optional and does not call
  // respond.
  return std::nullopt;
}

#undef TAKE_CORE
#undef TAKE_ARG

// sync runs on the thread that calls dispatch and holds it until the body returns; async runs on a
// thread of the command pool. Bodies that may take long belong to the second kind.
enum class Runs { sync, async };

struct Command {
  std::string_view name;
  Runs runs;
  std::optional<CommandReply> (*body)(Call&);
};

// Gives a body that answers in every case the signature the table needs. F is a template argument,
// so each use is a plain function pointer and the table can be built at compile time.
template <CommandReply (*F)(Call&)>
std::optional<CommandReply> always(Call& c) {
  return F(c);
}

// In the order of the page's bridge, with sign_in after account.
constexpr std::array<Command, 32> kCommands{{
    {"startup_error", Runs::sync, always<startup_error>},
    {"account", Runs::sync, always<account>},
    {"sign_in", Runs::async, always<sign_in>},
    {"check_code", Runs::async, always<check_code>},
    {"check_username", Runs::async, always<check_username>},
    {"register", Runs::async, always<register_profile>},
    {"redeem", Runs::async, always<redeem>},
    {"me", Runs::async, always<me>},
    {"rename", Runs::async, always<rename>},
    {"rename_device", Runs::async, always<rename_device>},
    {"set_picture", Runs::async, always<set_picture>},
    {"clear_picture", Runs::async, always<clear_picture>},
    {"link_code", Runs::async, always<link_code>},
    {"remove_device", Runs::async, always<remove_device>},
    {"settings", Runs::sync, always<settings>},
    {"set_settings", Runs::sync, always<set_settings>},
    {"catalog", Runs::sync, always<catalog>},
    {"refresh_catalog", Runs::async, always<refresh_catalog>},
    {"statuses", Runs::sync, always<statuses>},
    {"queue", Runs::sync, always<queue>},
    {"install", Runs::sync, always<install>},
    {"pause", Runs::sync, always<pause>},
    {"resume", Runs::sync, always<resume>},
    {"play", Runs::async, always<play>},
    {"stop", Runs::sync, always<stop>},
    {"verify", Runs::async, always<verify>},
    {"uninstall", Runs::async, always<uninstall>},
    {"latest_notes", Runs::async, always<latest_notes>},
    {"open_folder", Runs::sync, always<open_folder>},
    {"update_status", Runs::sync, always<update_status>},
    {"check_update", Runs::async, always<check_update>},
    {"restart_to_update", Runs::sync, restart_to_update},
}};

// The commands grouped by the length of their names (2 to 17 bytes), so a
// request is matched by its length first and then by its bytes, without
// copying or allocating.
struct ByLength {
  // One row for each length from 0 to 17, holding indexes into kCommands, with -1 for a free
  // place. The fullest row is that of length 13 with five names, such as startup_error and
  // update_status.
  std::array<std::array<int8_t, 8>, 18> slots{};
  constexpr ByLength() {
    for (auto& row : slots) row.fill(-1);
    for (size_t i = 0; i < kCommands.size(); ++i) {
      auto& row = slots[kCommands[i].name.size()];
      size_t j = 0;
      while (row[j] >= 0) ++j;
      // Since the table is a compile-time constant, a ninth name of one length or a name longer
      // than 17 bytes would index past an array and fail to compile. Enlarge the array when adding
      // such a command.
      row[j] = static_cast<int8_t>(i);
    }
  }
};
constexpr ByLength kByLength;

const Command* find_command(std::string_view name) {
  // A longer name has no row, so it has to be turned away before the index below is used.
  if (name.size() >= kByLength.slots.size()) return nullptr;
  for (int8_t index : kByLength.slots[name.size()]) {
    // Rows are filled from the left, so the first -1 ends the search. For "sign_in" row 7 holds
    // account, sign_in, catalog and install in that order, and the second comparison matches.
    if (index < 0) break;
    if (kCommands[index].name == name) return &kCommands[index];
  }
  return nullptr;
}

void run(AppState& state, Shell& app, const Command& command, const CommandRequest& request) {
  Call call(state, app, command.name, request.args);
  auto reply = command.body(call);
  if (reply) request.respond(std::move(*reply));
}

}  // namespace

std::expected<void, CommandError> apply_settings(Shell& app, Launcher& core, Settings settings) {
  // Refused before anything changes, the login item included.
  if (auto checked = check_library_setting(settings); !checked) {
    return std::unexpected(command_error(checked.error()));
  }
  // A copy taken before any change; its autostart value is what the login item goes back to if
  // saving fails.
  const Settings current = core.settings();
  const bool login_item_changed = settings.autostart != current.autostart;
  if (login_item_changed) {
    // The login item is changed before the settings are saved. If this step fails nothing has been
    // saved, so the stored setting still matches the system.
    auto synced = desktop::sync_autostart(app, settings.autostart);
    if (!synced) return std::unexpected(CommandError{"app", synced.error()});
  }
  auto saved = core.set_settings(std::move(settings));
  if (!saved) {
    // Undoes the login item because the old settings remain in force. The result is dropped, as
    // the error worth reporting is the one from saving.
    if (login_item_changed) (void)desktop::sync_autostart(app, current.autostart);
    return std::unexpected(command_error(saved.error()));
  }
  return {};
}

bool dispatch(AppState& state, Shell& app, CommandRequest request) {
  const Command* command = find_command(request.name);
  // An unknown name gives false and the request is left unanswered, so the caller has to deal with
  // it.
  if (!command) return false;
  if (command->runs == Runs::sync) {
    run(state, app, *command, request);
  } else {
    // The task owns the request but only refers to the state and the shell, so both must live
    // until it ends; AppState's destructor waits for its tasks. `command` points into the constant
    // table and stays valid.
    state.spawn([&state, &app, command, request = std::move(request)] {
      run(state, app, *command, request);
    });
  }
  return true;
}

const std::vector<std::string_view>& command_names() {
  // Built once, on the first call, in the table's order. The views point at string literals, so
  // they hold for the life of the program.
  static const std::vector<std::string_view> names = [] {
    std::vector<std::string_view> out;
    for (const auto& command : kCommands) out.push_back(command.name);
    return out;
  }();
  return names;
}

}  // namespace korvane::app
