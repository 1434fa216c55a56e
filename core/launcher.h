// Launcher: the facade of the core, one shared object per process, made by
// `Launcher::open` and held by the desktop application for the life of the
// process. It owns the configuration, the service client, the event channel,
// the wake signals of its background loops, the per-game locks and all
// mutable state (`LauncherState`) under one lock, the state lock.
//
// Thread safety: every method may be called from any thread. The state lock
// is held only for short work that does not wait (never across a network
// wait; never while an event is published). Lock order, wherever several are
// held: a game's lock, then the apply lock, then the state lock; the game
// lock table's own mutex may be taken inside the state lock, never the other
// way round.
//
// Background loops hold only a weak reference to the launcher and take a
// strong one for one step at a time; dropping the last reference cancels
// every loop and ends them promptly (none ever joins itself).
//
// The program's end: `close` cancels everything the launcher runs (the
// install job, every loop, every request to the service, a verify) without
// waiting; `wait_closed` then waits, with a deadline, for the loops to end.
#pragma once

#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "core/client.h"
#include "core/config.h"
#include "core/download.h"
#include "core/engine.h"
#include "core/runtime.h"
#include "core/status_files.h"
#include "proto/error.h"
#include "proto/records.h"

namespace korvane {

class DiskSpace;

// The install job now running: the game and the token that stops it. The
// worker's copy and the state's copy are handles of one token.
struct Job {
  std::string game;
  CancelToken token;
};

// Progress of a running job, in uncompressed bytes.
struct JobBytes {
  uint64_t done = 0;
  uint64_t total = 0;
};

// Every mutable field of the launcher; read and written only under the
// state lock (`Launcher::lock_state`).
struct LauncherState {
  std::deque<std::string> queue;      // games waiting for a job; each at most once
  Settings settings;
  std::optional<Catalog> catalog;     // the last catalog received or cached
  std::optional<std::string> etag;    // its entity tag
  std::optional<Job> job;
  std::optional<std::string> rejected_key;  // device public key the service revoked or banned
  AccountState account;
  std::map<std::string, JobBytes> progress;
  std::map<std::string, std::string> unverified;  // game -> version that failed verification
  std::set<std::string> running;
  std::map<std::string, uint64_t> starts;  // game -> how often it entered `running`
  std::set<std::string> busy;
  Installs installs;
  uint32_t catalog_failures = 0;
  bool paused = false;
};

class Launcher;

// ---- settings (core/installs.cc) ----

// Refuses a library folder that settings cannot name: an empty text, a
// relative path (it would mean another folder for every folder the program
// is started from) or one holding a NUL character (the system would read it
// cut short), as an Io error of kind EINVAL saying why. No library (the
// default) and an absolute path, taken as it is, pass.
Status check_library_setting(const Settings& settings);

// ---- busy marks (core/game_guard.cc) ----

// Marks a game busy while it exists; destroying it (on any way out) clears
// the mark. Movable, not copyable; must not outlive the launcher.
class BusyGuard {
 public:
  BusyGuard(BusyGuard&& other) noexcept;
  BusyGuard& operator=(BusyGuard&& other) noexcept;
  BusyGuard(const BusyGuard&) = delete;
  BusyGuard& operator=(const BusyGuard&) = delete;
  ~BusyGuard();

 private:
  friend class Launcher;
  BusyGuard(Launcher& launcher, std::string game) : launcher_(&launcher), game_(std::move(game)) {}
  void release();
  Launcher* launcher_;
  std::string game_;
};

class Launcher : public std::enable_shared_from_this<Launcher> {
 public:
  using EventReceiver = Broadcast<LauncherEvent>::Receiver;

  // The state lock held, with the state behind it.
  class StateGuard {
   public:
    LauncherState* operator->() const { return state_; }
    LauncherState& operator*() const { return *state_; }

   private:
    friend class Launcher;
    StateGuard(std::mutex& mutex, LauncherState& state) : lock_(mutex), state_(&state) {}
    std::unique_lock<std::mutex> lock_;
    LauncherState* state_;
  };

  // Opens the data folder and starts the background loops. Fails when the
  // device key, the service URL, settings.json or installs.json cannot be
  // used; nothing is written then but a new device.key when none existed.
  static Result<std::shared_ptr<Launcher>> open(LauncherConfig config);

  Launcher(const Launcher&) = delete;
  Launcher& operator=(const Launcher&) = delete;
  ~Launcher();

  const LauncherConfig& config() const { return config_; }
  // The service client, shared with the engine and the play sessions.
  const std::shared_ptr<Api>& api() const { return api_; }
  // The free-space query the engine asks (the configuration's, else the system's).
  const std::shared_ptr<const DiskSpace>& disk_space() const { return disk_space_; }

  // ---- events ----
  // Publishes to every current receiver; dropped when there is none. Never
  // waits, takes no launcher lock.
  void emit(LauncherEvent event);
  // A receiver of every event published from now on; one that falls more
  // than 256 events behind skips to the oldest kept.
  EventReceiver subscribe();
  std::weak_ptr<Launcher> weak_self() { return weak_from_this(); }

  // ---- state and locks ----
  StateGuard lock_state() { return StateGuard(state_mutex_, state_); }
  // The game's one-permit lock, held across an install job, a verify or an
  // uninstall; the same lock for the same game for the launcher's life.
  std::shared_ptr<GameLock> game_lock(const std::string& game) { return game_locks_.get(game); }
  // Orders applying a staged build, starting a game and marking a game busy.
  std::mutex& apply_lock() { return apply_lock_; }
  // Wake the queue worker and the catalog loop.
  WakeSignal& worker_wake() { return *worker_wake_; }
  WakeSignal& catalog_wake() { return *catalog_wake_; }
  const std::shared_ptr<WakeSignal>& worker_wake_handle() const { return worker_wake_; }
  const std::shared_ptr<WakeSignal>& catalog_wake_handle() const { return catalog_wake_; }

  // ---- background loops ----
  // Runs `body` on a thread of its own until it returns or the launcher is
  // dropped (its token is then cancelled). The body gets a weak reference
  // and must take a strong one only for one step at a time, and wait only
  // through the token-aware waits of core/runtime.h.
  using LoopBody = std::function<void(std::weak_ptr<Launcher>, CancelToken)>;
  void spawn_loop(LoopBody body);

  // ---- the program's end ----
  // Cancels the running install job, every loop (also those started later),
  // every request to the service and every verify, and lets no new job
  // start. Returns at once; what was cancelled ends as an interrupted run
  // would (partial files and staging stay for the next start).
  void close();
  bool is_closing() const { return closing_.is_cancelled(); }
  // Waits until every loop has ended, at most until `deadline`; true when
  // they all have.
  bool wait_closed(Clock::time_point deadline);

  // ---- account (core/account.cc) ----
  AccountState account();
  // Replaces the account state; publishes `account` only on a real change.
  void set_account(AccountState state);
  // Writes cache/profile.json (a failure is ignored), then signed_in.
  void save_profile(const Profile& profile);
  // The rejection step of the account guard: "unknown_device",
  // "device_revoked" and "banned" become no_profile, removed and banned,
  // while the device key is still `captured_key`.
  void check_rejection(const std::string& captured_key, const CoreError& error);
  // Runs one service call for the device's profile under the account guard.
  template <class F>
  auto guarded(F&& call) -> decltype(call()) {
    std::string captured = api_->public_key();
    auto result = call();
    if (!result) check_rejection(captured, result.error());
    return result;
  }

  Result<Me> me();
  // me(), then the account state; the three rejections are answers here.
  Result<AccountState> refresh_account();
  // A separate client with a new key when the current key was rejected.
  Result<std::shared_ptr<Api>> fresh_api();
  // Stores the fresh client's key in device.key, then moves key and session
  // into the shared client and forgets the rejected key.
  Status adopt_api(std::shared_ptr<Api> fresh);
  // Joins: a new profile with an invite, or a link or recovery code.
  Result<Profile> register_profile(const std::string& invite, const std::string& username);
  Result<Profile> redeem(const std::string& code);
  Result<Me> update_me(ProfileUpdate update);
  Result<Me> rename(const std::string& username);
  Result<Me> rename_device(const std::string& name);
  Result<Me> set_picture(std::vector<uint8_t> image);
  Result<Me> clear_picture();
  Result<IssuedCode> create_link_code();
  Result<Me> remove_device(int64_t id);

  // ---- installs and settings (core/installs.cc) ----
  // A copy of the settings.
  Settings settings();
  // settings.json first, then the state, then schedule_updates; a failed
  // write, or a library folder that `check_library_setting` refuses,
  // changes nothing.
  Status set_settings(Settings settings);
  std::optional<Catalog> catalog();
  Installs installs();
  // The install folder of a game in the installs map; none for any other
  // game, and for an id that is no valid game id.
  std::optional<std::filesystem::path> game_dir(const std::string& game);
  // The library folder a game was installed into, read from `state`, whose
  // lock the caller holds; null where game_dir is none.
  static const std::filesystem::path* library_of(const LauncherState& state, const std::string& game);
  // The catalog's build of `game` for this computer. Reads `state`, whose
  // lock the caller holds.
  std::optional<Build> latest_build(const LauncherState& state, const std::string& game) const;
  // The build for this computer of one catalog entry; null when it has none
  // or its id is no valid game id.
  const Build* build_for_this_computer(const Game& game) const;
  // Enters the game in the installs map (installs.json) when it is new and
  // queues it; publishes `queue` and wakes the worker. Unavailable for a
  // game the catalog has no build of for this computer.
  Status install(const std::string& game);

  // ---- busy marks, running set, staged builds (core/game_guard.cc) ----
  // Refused with GameRunning while the game runs and Busy while marked.
  Result<BusyGuard> mark_busy(const std::string& game);
  bool is_running(const std::string& game);
  // Applies a completely staged build unless the game runs (then announces
  // it with `ready`); answers the version applied. The caller holds
  // apply_lock().
  Result<std::optional<std::string>> finish_update(const std::string& game,
                                                   const std::filesystem::path& install);

  // ---- game status (core/status.cc) ----
  Result<GameStatus> status(const std::string& game);
  // The answer of the page's `statuses` command as JSON text: an object
  // from game id to GameStatus for every game of the installs map and of
  // the catalog, each id once, members in ascending byte order of the ids;
  // the first game (in that order) whose files cannot be read fails it all.
  // Its members are the JSON form of `status` of each game.
  Result<std::string> statuses_json();

  // ---- picture cache (core/pictures.cc) ----
  // The cached file of a profile picture, fetched (without a token) when
  // missing. BadName for an id that is not 64 lowercase hex digits.
  Result<std::filesystem::path> cached_picture(const std::string& id);
  // The cached file of a catalog picture (cache/assets/<name>), fetched
  // signed in under the account guard when missing. BadName unless the name
  // is 64 lowercase hex digits, a dot and "webp", "png" or "jpg".
  Result<std::filesystem::path> cached_asset(const std::string& name);

  // ---- download queue (core/queue.cc) ----
  // The front game as the new job, unless paused, a job runs or the queue
  // is empty.
  std::optional<Job> next_job();
  // Records the outcome of the job for `game` and answers the wait before
  // the next job; `backoff` is the worker's.
  std::optional<Duration> finish_job(const std::string& game, const Status& outcome,
                                     std::optional<Duration>& backoff);
  void pause();
  void resume();
  std::vector<std::string> queue();
  bool is_paused();
  // The job of the queue worker: the configuration's job runner, else the
  // install job.
  Status run_queued_job(const std::string& game, const CancelToken& token);

  // ---- automatic updates (core/updates.cc) ----
  void schedule_updates();

  // ---- catalog (core/catalog.cc) ----
  // True for a new catalog (cached, stored, `catalog` published), false
  // when unchanged.
  Result<bool> refresh_catalog();
  // The catalog loop's next wait.
  Duration catalog_delay();
  // The release notes of the catalog's newest build of `game` for this
  // computer, as the service sends them (nothing parsed, checked or kept).
  Result<std::string> latest_notes(const std::string& game);

  // ---- play sessions (core/play.cc) ----
  // Starts the installed version of a game (a complete staged build is
  // applied first) with its session file in KORVANE_SESSION, records the
  // process in state.json, publishes `started` and hands the process to a
  // watcher. Returns once the program runs; waits on the service for the
  // session's ticket.
  Status play(const std::string& game);
  // Kills the game's process when state.json names one that still runs
  // (same pid, start time within 2 s). Writes nothing: the watcher records
  // the end. Synchronous, no network.
  Status stop(const std::string& game);
  // The play fields of state.json (core/play_records.cc); a folder without
  // state.json is left alone.
  static Status record_start(const std::filesystem::path& folder, const Running& running);
  static Status record_heartbeat(const std::filesystem::path& folder, int64_t now);
  // Closes a session that ended at `end`: playtime and last_played, the
  // running set, `exited`, then a build staged meanwhile is applied. Only
  // the switch-over's error is returned.
  Status record_exit(const std::string& game, const std::filesystem::path& folder,
                     const Running& running, int64_t end);
  // At open (core/watcher.cc): games whose state.json still names a live
  // process are watched again; the others are closed at their last heartbeat.
  void adopt_running_games();

  // ---- install job, verify, uninstall ----
  // The engine's settings: the trusted keys, the blob retry rule, the shared
  // client, the free-space query and this computer's platform.
  Engine engine() const;
  // The install job of the queue worker (core/install_job.cc): brings the
  // game's install folder to the catalog's latest build; CoreError::Cancelled
  // once `token` stops it.
  Status run_job(const std::string& game, const CancelToken& token);
  // Checks every file of the installed build and downloads the damaged ones
  // again (core/verify.cc); answers how many were damaged. Refused while the
  // game runs or is busy.
  Result<uint64_t> verify(const std::string& game, ProgressSink& sink);
  // Stops the game's downloads, removes its install folder (never following
  // a link) and forgets it; publishes `uninstalled`, then `queue`
  // (core/uninstall.cc).
  Status uninstall(const std::string& game);

 private:
  Launcher(LauncherConfig config, std::shared_ptr<Api> api, LauncherState state);
  Status join_with(std::shared_ptr<Api> fresh,
                   const std::function<Result<Session>(Api&, const std::string&)>& join);

  const LauncherConfig config_;
  const std::shared_ptr<Api> api_;
  std::shared_ptr<const DiskSpace> disk_space_;
  const std::shared_ptr<WakeSignal> worker_wake_ = std::make_shared<WakeSignal>();
  const std::shared_ptr<WakeSignal> catalog_wake_ = std::make_shared<WakeSignal>();
  Broadcast<LauncherEvent> events_;
  std::mutex state_mutex_;
  LauncherState state_;
  GameLocks game_locks_;
  std::mutex apply_lock_;
  // What the status view keeps of the install folders' files.
  StatusFiles status_files_;
  // The members of the last `statuses` answer, kept under the state lock
  // (core/status.cc): those of the catalog's games that show nothing but
  // their build, while the catalog lists the same ids with the same builds,
  // and each other game's with the status it was written from.
  struct ListedStatuses {
    struct Listed {
      std::string id;
      std::optional<std::string> latest;
      size_t begin = 0;  // its member in `text`
      size_t end = 0;
    };
    bool made = false;
    std::vector<std::string> ids;                     // the catalog's ids, in its order,
    std::vector<std::optional<std::string>> versions;  // with each one's build version here
    std::vector<Listed> listed;                       // the first entry of each id, by id
    std::string text;                                 // their members, comma-separated
  };
  ListedStatuses listed_statuses_;
  void refresh_listed_statuses(const LauncherState& state);
  struct StatusMember {
    std::shared_ptr<const InstallFiles> files;  // the part from the files it shows
    GameStatus rest;                            // the other fields (installed and ready none)
    std::string text;
  };
  std::map<std::string, StatusMember, std::less<>> status_members_;

  // Cancelled by `close`; install jobs and verifies run on children of it.
  const CancelToken closing_;
  std::mutex loops_mutex_;
  std::vector<std::pair<std::shared_ptr<Completion>, LoopThread>> loops_;
};

// ---- download queue (core/queue.cc) ----

// Twice `delay`, or the longest duration when that does not fit.
Duration doubled(Duration delay);

// The whole percent of `done` out of `total`, rounded down; 100 for a total
// of 0. Exact for every 64-bit count.
uint64_t whole_percent(uint64_t done, uint64_t total);

// The install job's progress sink for one game: keeps the launcher's
// progress map and publishes `progress` whenever the whole percent changes.
// Callable from several threads at once.
class JobProgress : public ProgressSink {
 public:
  JobProgress(Launcher& launcher, std::string game);
  void progress(uint64_t done, uint64_t total) override;

 private:
  Launcher& launcher_;
  const std::string game_;
  std::mutex last_percent_mutex_;
  uint64_t last_percent_ = std::numeric_limits<uint64_t>::max();  // nothing published yet
};

// The queue worker: runs the front game's job, one at a time, until the
// launcher is gone. Started by Launcher::open.
void job_worker(std::weak_ptr<Launcher> weak, CancelToken stop);

// ---- catalog (core/catalog.cc) ----

// Refreshes the catalog every catalog_interval, sooner while the service is
// unreachable, until the launcher is gone. Started by Launcher::open.
void catalog_loop(std::weak_ptr<Launcher> weak, CancelToken stop);

// ---- picture cache (core/pictures.cc) ----

// Stores `bytes` at `path` when they hash to `id`; HashMismatch (nothing
// written) otherwise.
Status store_picture(const std::filesystem::path& path, const std::string& id,
                     std::string_view bytes);

// The start-up path of the desktop application: the configuration from the
// environment (config_from_env), then Launcher::open. `extra_ca_file`: an
// authority the service client trusts besides the system's (tests and the
// demo), never taken from the environment.
Result<std::shared_ptr<Launcher>> launcher_from_env(const EnvLookup& env = process_env,
                                                    std::string extra_ca_file = {});

}  // namespace korvane
