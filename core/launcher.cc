#include "core/launcher.h"

#include "core/device_key.h"
#include "platform/disk_space.h"
#include "platform/memory.h"
#include "proto/json_file.h"

namespace korvane {

Launcher::Launcher(LauncherConfig config, std::shared_ptr<Api> api, LauncherState state)
    : config_(std::move(config)), api_(std::move(api)), state_(std::move(state)) {
  disk_space_ = config_.disk_space ? config_.disk_space : std::make_shared<SystemDiskSpace>();
}

Launcher::~Launcher() {
  std::vector<std::pair<std::shared_ptr<Completion>, LoopThread>> loops;
  {
    std::lock_guard lock(loops_mutex_);
    loops.swap(loops_);
  }
  // Cancel them all first so that they end side by side, then wait for each
  // (LoopThread detaches the one that is running this destructor).
  for (auto& [done, loop] : loops) loop.cancel();
  loops.clear();
}

Result<std::shared_ptr<Launcher>> Launcher::open(LauncherConfig config) {
  const auto& data = config.data_dir;

  // 1. The device key (made and stored on first use).
  auto key = load_device_key(data_file(data, "device.key"));
  if (!key) return fail(std::move(key.error()));

  // 2. The service client.
  auto api = Api::create(config.service, std::move(*key), config.http);
  if (!api) return fail(std::move(api.error()));

  // 3. Engine settings: the free-space query is chosen in the constructor;
  //    the rest of the engine's settings are read from `config` directly.

  LauncherState state;

  // 4. Cached catalog: any failure leaves none.
  if (auto cached = read_json_file<CachedCatalog>(cache_file(data, "catalog.json"));
      cached && *cached) {
    state.etag = std::move((*cached)->etag);
    state.catalog = std::move((*cached)->catalog);
  }

  // 5. Cached profile: any failure leaves the account unknown.
  if (auto profile = read_json_file<Profile>(cache_file(data, "profile.json"));
      profile && *profile) {
    state.account = AccountState::SignedIn{std::move(**profile)};
  }

  // 6. Settings: a missing file gives the defaults, anything else fails,
  // also a library folder that no setting may name.
  const auto settings_file = data_file(data, "settings.json");
  auto settings = read_json_file<Settings>(settings_file);
  if (!settings) return fail(std::move(settings.error()));
  if (*settings) {
    if (auto checked = check_library_setting(**settings); !checked) {
      return fail(CoreError::BadFile{settings_file, checked.error().display()});
    }
    state.settings = std::move(**settings);
  }

  // 7. Installs: a missing file gives none, anything else fails.
  auto installs = read_json_file<Installs>(data_file(data, "installs.json"));
  if (!installs) return fail(std::move(installs.error()));
  if (*installs) state.installs = std::move(**installs);

  // A large build's manifest passes through buffers of tens of megabytes:
  // they go back to the system once freed.
  return_large_buffers_to_system();

  // 8.-9. The object; events sent before the first subscribe reach nobody.
  std::shared_ptr<Launcher> launcher(
      new Launcher(std::move(config), std::move(*api), std::move(state)));

  // 10. The queue worker.
  launcher->spawn_loop(job_worker);
  // 11. The catalog loop; it does not refresh at once: the desktop
  //     application's start-up refresh makes the first.
  launcher->spawn_loop(catalog_loop);
  // 12. Games still running from the last session are adopted: one watcher
  //     each, or their session closed at `seen_at`.
  launcher->adopt_running_games();
  return_freed_memory();  // every install's state.json was read
  // 13. Automatic updates.
  launcher->schedule_updates();

  return launcher;
}

void Launcher::emit(LauncherEvent event) { events_.send(std::move(event)); }

Launcher::EventReceiver Launcher::subscribe() { return events_.subscribe(); }

void Launcher::spawn_loop(LoopBody body) {
  auto done = std::make_shared<Completion>();
  LoopThread loop([weak = weak_from_this(), body = std::move(body), done](CancelToken token) {
    body(weak, std::move(token));
    done->complete();
  });
  std::lock_guard lock(loops_mutex_);
  // A loop started while the program ends (a watcher of a game started at
  // that moment) ends at once; the next start adopts its game.
  if (closing_.is_cancelled()) loop.cancel();
  // Loops that have ended are joined here (at once: they are done).
  std::erase_if(loops_, [](auto& entry) { return entry.first->done(); });
  loops_.emplace_back(std::move(done), std::move(loop));
}

void Launcher::close() {
  closing_.cancel();
  api_->close();
  {
    std::lock_guard lock(loops_mutex_);
    for (auto& [done, loop] : loops_) loop.cancel();
  }
}

bool Launcher::wait_closed(Clock::time_point deadline) {
  for (;;) {
    std::shared_ptr<Completion> running;
    {
      std::lock_guard lock(loops_mutex_);
      for (auto& [done, loop] : loops_) {
        if (!done->done()) {
          running = done;
          break;
        }
      }
    }
    if (!running) return true;
    if (!running->wait_until(deadline)) return false;
  }
}

Result<std::shared_ptr<Launcher>> launcher_from_env(const EnvLookup& env, std::string extra_ca_file) {
  auto config = config_from_env(env);
  if (!config) return fail(std::move(config.error()));
  config->http.extra_ca_file = std::move(extra_ca_file);
  return Launcher::open(std::move(*config));
}

}  // namespace korvane
