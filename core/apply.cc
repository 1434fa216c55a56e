#include "core/apply.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <system_error>
#include <vector>

#include "core/install_dir.h"
#include "platform/safe_fs.h"
#include "proto/manifest.h"

namespace korvane {
namespace {

bool entry_exists(const std::filesystem::path& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0;
}

// A link planted in place of one of the install's own folders would steer
// the rename, the removals and the listing below to a place outside the
// install (renaming into versions/ through a link to a user's folder, then
// removing every other folder there). Such a folder is refused, not followed.
Status refuse_planted_link(const std::filesystem::path& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) == 0 && S_ISLNK(info.st_mode)) return fail(CoreError::os(ELOOP));
  return {};
}

Status synced(const std::filesystem::path& dir) {
  if (const int error = sync_dir(dir); error != 0) return fail(CoreError::os(error));
  return {};
}

}  // namespace

Status FilePort::remove_file(const std::filesystem::path& path) {
  return remove_file_if_present(path);
}

Status FilePort::remove_dir(const std::filesystem::path& path) {
  return remove_dir_if_present(path);
}

Status FilePort::create_dirs(const std::filesystem::path& path) {
  std::error_code error;
  const bool created = std::filesystem::create_directories(path, error);
  if (error) return fail(CoreError::os(error.value()));
  // A new folder must outlast a crash before anything is moved into it.
  if (created) return synced(path.parent_path());
  return {};
}

Status FilePort::rename_durably(const std::filesystem::path& from,
                                const std::filesystem::path& to) {
  if (std::rename(from.c_str(), to.c_str()) != 0) return fail_errno();
  if (auto ok = synced(to.parent_path()); !ok) return ok;
  if (from.parent_path() == to.parent_path()) return {};
  return synced(from.parent_path());
}

Status FilePort::write_game_state(const std::filesystem::path& install, const GameState& state) {
  return korvane::write_game_state(install, state);
}

FilePort& system_files() {
  static FilePort port;
  return port;
}

namespace {

// Clears the staging through the port, stopping at the first failure.
Status clear_staging_with(FilePort& files, const std::filesystem::path& install) {
  if (auto ok = files.remove_file(install / "staging.json"); !ok) return ok;
  if (auto ok = files.remove_dir(install / "staging"); !ok) return ok;
  return files.remove_dir(install / "downloads");
}

}  // namespace

Result<std::optional<std::string>> apply_staged(const std::filesystem::path& install, int64_t now,
                                                FilePort& files) {
  auto staged = read_staged(install);
  if (!staged) return std::unexpected(staged.error());
  if (!*staged || !(*staged)->complete) return std::nullopt;
  Staged& record = **staged;
  // Of the parsed manifest only its game is kept: for a large build the
  // parsed file list would stay in memory through the state.json write.
  std::string game;
  {
    auto manifest = parse_installed_manifest(record.build.manifest);
    if (!manifest) return std::unexpected(manifest.error());
    // The version names folders: only the one its signed manifest vouches for.
    if (record.version != manifest->version) {
      return fail(CoreError::BadFile{
          install / "staging.json",
          fmt::format("the version {} is not the version {} of its manifest", record.version,
                      manifest->version)});
    }
    game = std::move(manifest->game);
  }

  const std::filesystem::path staging = staging_dir(install, record.version);
  const std::filesystem::path target = version_dir(install, record.version);
  for (const auto& folder : {install / "versions", install / "staging", staging}) {
    if (auto ok = refuse_planted_link(folder); !ok) return std::unexpected(ok.error());
  }
  if (entry_exists(staging)) {
    if (auto ok = files.remove_dir(target); !ok) return std::unexpected(ok.error());
    if (auto ok = files.create_dirs(install / "versions"); !ok) return std::unexpected(ok.error());
    if (auto ok = files.rename_durably(staging, target); !ok) return std::unexpected(ok.error());
  } else if (!entry_exists(target)) {
    // The staged files are gone: nothing can be applied.
    if (auto ok = clear_staging_with(files, install); !ok) return std::unexpected(ok.error());
    return std::nullopt;
  }

  auto old = read_game_state_play(install);
  if (!old) return std::unexpected(old.error());
  GameState state;
  state.game = std::move(game);
  state.version = record.version;
  state.build = std::move(record.build);
  state.installed_at = now;
  if (*old) {
    state.playtime = (*old)->playtime;
    state.last_played = (*old)->last_played;
  }
  if (auto ok = files.write_game_state(install, state); !ok) return std::unexpected(ok.error());

  // From here on the install is complete; what cannot be removed is a
  // leftover for a later clean-up, not a failure.
  (void)clear_staging_with(files, install);
  std::vector<std::filesystem::path> others;
  std::error_code error;
  for (std::filesystem::directory_iterator it(install / "versions", error), end;
       !error && it != end; it.increment(error)) {
    if (it->path() != target) others.push_back(it->path());
  }
  for (const auto& other : others) (void)files.remove_dir(other);
  return record.version;
}

}  // namespace korvane

