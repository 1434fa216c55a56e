// Settings, the installs map and install requests.
#include <fmt/format.h>

#include <algorithm>
#include <cerrno>

#include "core/install_dir.h"
#include "core/launcher.h"
#include "proto/json_file.h"
#include "proto/manifest.h"

namespace korvane {

Status check_library_setting(const Settings& settings) {
  if (!settings.library) return {};
  const std::string& text = settings.library->native();
  if (text.find('\0') != std::string::npos) {
    return fail(CoreError::io(fmt::format("the library folder {} holds a NUL character", quoted_form(text)), EINVAL));
  }
  if (!settings.library->is_absolute()) {
    return fail(CoreError::io(
        fmt::format("the library folder must be an absolute path, not {}", quoted_form(text)), EINVAL));
  }
  return {};
}

Settings Launcher::settings() { return lock_state()->settings; }

Status Launcher::set_settings(Settings settings) {
  if (auto checked = check_library_setting(settings); !checked) return checked;
  // The file first: the launcher never acts on settings it could not keep.
  if (auto written = write_json_file(data_file(config_.data_dir, "settings.json"), settings);
      !written) {
    return written;
  }
  lock_state()->settings = std::move(settings);
  schedule_updates();
  return {};
}

std::optional<Catalog> Launcher::catalog() { return lock_state()->catalog; }

Installs Launcher::installs() { return lock_state()->installs; }

std::optional<std::filesystem::path> Launcher::game_dir(const std::string& game) {
  auto state = lock_state();
  const std::filesystem::path* library = library_of(*state, game);
  if (library == nullptr) return std::nullopt;
  return install_dir(*library, game);
}

const std::filesystem::path* Launcher::library_of(const LauncherState& state, const std::string& game) {
  // An id that cannot be a folder name never names one, whatever the map holds.
  if (!is_valid_game_id(game)) return nullptr;
  auto entry = state.installs.find(game);
  return entry == state.installs.end() ? nullptr : &entry->second;
}

std::optional<Build> Launcher::latest_build(const LauncherState& state,
                                            const std::string& game) const {
  if (!state.catalog) return std::nullopt;
  const auto& games = state.catalog->games;
  auto entry = std::find_if(games.begin(), games.end(),
                            [&](const Game& candidate) { return candidate.id == game; });
  if (entry == games.end()) return std::nullopt;
  const Build* build = build_for_this_computer(*entry);
  if (build == nullptr) return std::nullopt;
  return *build;
}

const Build* Launcher::build_for_this_computer(const Game& game) const {
  // A catalog id that is no valid folder name is as good as absent: no
  // install, status or update may take it towards a path.
  if (!is_valid_game_id(game.id) || !config_.platform) return nullptr;
  const auto platform = Platform::from_name(*config_.platform);
  if (!platform) return nullptr;
  return game.build(*platform);
}

Status Launcher::install(const std::string& game) {
  {
    auto state = lock_state();
    if (!latest_build(*state, game)) return fail(CoreError::Unavailable{game});
    if (!state->installs.contains(game)) {
      const auto& library = state->settings.library;
      state->installs.emplace(game, library ? *library : config_.library_dir);
      // Written under the lock so that two writes of the map never
      // interleave and the file always matches a state the map had. A
      // failed write keeps the entry in memory; the next write stores it.
      if (auto written = write_json_file(data_file(config_.data_dir, "installs.json"),
                                         state->installs);
          !written) {
        return written;
      }
    }
    state->unverified.erase(game);
    if (std::find(state->queue.begin(), state->queue.end(), game) == state->queue.end()) {
      state->queue.push_back(game);
    }
  }
  emit(LauncherEvent::Queue{});
  worker_wake().notify();
  return {};
}

}  // namespace korvane
