// The install job: one queued game brought to the catalog's latest build.
#include "core/install_job.h"

#include <sys/stat.h>

#include <mutex>
#include <system_error>
#include <vector>

#include "core/install_dir.h"
#include "core/launcher.h"
#include "core/unpack.h"
#include "platform/safe_fs.h"
#include "proto/keys.h"

namespace korvane {
namespace {

// Whether anything is at `path`, a link included (never followed): the test
// by which a staged file counts as placed.
bool entry_exists(const std::filesystem::path& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0;
}

// Creates <install>/staging/<version> with every missing folder, the install
// folder included, without passing through a link planted inside the install
// folder (the staged files must land inside it).
Status make_staging_dir(const std::filesystem::path& install, const std::string& version) {
  std::error_code error;
  std::filesystem::create_directories(install, error);
  if (error) return fail(CoreError::os(error.value()));
  const std::filesystem::path relative = staging_dir(install, version).lexically_relative(install);
  auto opened = open_dir_beneath(install, relative, true);
  if (!opened) return fail(CoreError::os(opened.error()));
  return {};
}

// The installed build's manifest, as far as it can serve as the source of
// reused files: its stored text must still parse, and it must be the build
// that state.json names, or the version folder it names is not trusted as a
// path.
Result<std::optional<Manifest>> installed_manifest(const std::optional<GameState>& state) {
  if (!state) return std::nullopt;
  auto manifest = parse_installed_manifest(state->build.manifest);
  if (!manifest) return fail(std::move(manifest.error()));
  if (manifest->version != state->version) return std::nullopt;
  return std::optional<Manifest>(std::move(*manifest));
}

// Flushes every folder of the staged build once, each folder after the
// folders inside it, then the staging version folder and its parent, so that
// every rename into them is on the disk. Links are never followed.
Status sync_staged_tree(const std::filesystem::path& staging) {
  std::vector<std::filesystem::path> folders;
  std::error_code error;
  // Pre-order lists a folder before everything inside it; flushing the list
  // backwards puts every child before its parent.
  for (std::filesystem::recursive_directory_iterator it(staging, error), end; !error && it != end;
       it.increment(error)) {
    if (it->symlink_status(error).type() == std::filesystem::file_type::directory) {
      folders.push_back(it->path());
    }
    if (error) break;
  }
  if (error) return fail(CoreError::os(error.value()));
  folders.insert(folders.begin(), {staging.parent_path(), staging});
  for (auto folder = folders.rbegin(); folder != folders.rend(); ++folder) {
    if (const int failed = sync_dir(*folder); failed != 0) return fail(CoreError::os(failed));
  }
  return {};
}

}  // namespace

Result<Manifest> check_signed_manifest(const Engine& engine, const std::string& game,
                                       const Build& build, const SignedManifest& signed_manifest) {
  auto refused = [&] { return fail(CoreError::Unverified{game, build.version}); };
  // The signature first: text from the service is parsed only once a trusted
  // publisher is known to have written it.
  if (!verify_manifest(engine.publish_keys, signed_manifest.manifest, signed_manifest.signature)) {
    return refused();
  }
  auto manifest = Manifest::parse(signed_manifest.manifest);
  if (!manifest) return refused();
  if (manifest->game != game || !engine.platform || manifest->platform.name() != *engine.platform ||
      manifest->version != build.version) {
    return refused();
  }
  return std::move(*manifest);
}

Result<VerifiedManifest> fetch_verified_manifest(const Engine& engine, const std::string& game,
                                                 const Build& build) {
  auto signed_manifest = engine.api->manifest(build.manifest_url);
  if (!signed_manifest) return fail(std::move(signed_manifest.error()));
  auto manifest = check_signed_manifest(engine, game, build, *signed_manifest);
  if (!manifest) return fail(std::move(manifest.error()));
  return VerifiedManifest{std::move(*signed_manifest), std::move(*manifest)};
}

Status copy_reused_files(std::span<const FilePlan::Reuse> reuse,
                         const std::filesystem::path& old_version,
                         const std::filesystem::path& staging,
                         const std::filesystem::path& downloads,
                         std::vector<const FileEntry*>& download) {
  for (const FilePlan::Reuse& pair : reuse) {
    const FileEntry& entry = *pair.file;
    const std::filesystem::path target = staging / entry.path;
    if (entry_exists(target)) continue;
    auto copied = copy_verified(downloads, entry, old_version / pair.from, target, staging,
                                FolderSync::by_caller);
    if (!copied) return fail(std::move(copied.error()));
    if (!*copied) download.push_back(&entry);
  }
  return {};
}

Status clear_superseded_staging(const std::filesystem::path& install, std::mutex& apply_lock) {
  std::lock_guard apply(apply_lock);
  return clear_staging(install);
}

Status install_build(const Engine& engine, const std::string& game, const Build& build,
                     const std::filesystem::path& install, ProgressSink& sink,
                     const CancelToken& token, std::mutex& apply_lock) {
  auto verified = fetch_verified_manifest(engine, game, build);
  if (!verified) return fail(std::move(verified.error()));
  const Manifest& manifest = verified->manifest;
  if (auto fits = check_path_lengths(install, manifest, engine.max_path); !fits) return fits;

  auto staged = read_staged(install);
  if (!staged) return fail(std::move(staged.error()));
  if (*staged) {
    if ((*staged)->build == verified->signed_manifest) {
      if ((*staged)->complete) return {};
    } else if (auto cleared = clear_superseded_staging(install, apply_lock); !cleared) {
      return cleared;
    }
  }

  // The version is a path part from here on: it is the verified manifest's,
  // equal to the catalog's.
  const std::filesystem::path staging = staging_dir(install, manifest.version);
  const std::filesystem::path downloads = install / "downloads";
  if (auto made = make_staging_dir(install, manifest.version); !made) return made;
  Staged record{manifest.version, verified->signed_manifest, false};
  if (auto written = write_staged(install, record); !written) return written;

  if (auto space = check_free_space(*engine.disk_space, install,
                                    missing_bytes(manifest.files, staging));
      !space) {
    return space;
  }

  auto old_state = read_game_state(install);
  if (!old_state) return fail(std::move(old_state.error()));
  auto old_manifest = installed_manifest(*old_state);
  if (!old_manifest) return fail(std::move(old_manifest.error()));
  const FilePlan plan = plan_files(*old_manifest ? &**old_manifest : nullptr, manifest);

  std::vector<const FileEntry*> download;
  for (const FileEntry* entry : plan.fetch) {
    if (!entry_exists(staging / entry->path)) download.push_back(entry);
  }
  if (*old_manifest) {
    if (auto copied = copy_reused_files(plan.reuse, version_dir(install, (*old_state)->version),
                                        staging, downloads, download);
        !copied) {
      return copied;
    }
  }
  if (auto fetched = download_blobs(engine, download, staging, downloads, sink, token,
                                    FolderSync::by_caller);
      !fetched) {
    return fetched;
  }

  // The staged files were renamed into place without a folder flush each:
  // a complete staging.json promises every one of them, so their folders
  // are flushed before it is written.
  if (auto synced = sync_staged_tree(staging); !synced) return synced;
  record.complete = true;
  if (auto written = write_staged(install, record); !written) return written;
  return remove_dir_if_present(downloads);
}

Engine Launcher::engine() const {
  // Cheap to make: a few shared handles and the key texts.
  Engine engine = Engine::create(config(), api());
  if (disk_space()) engine.disk_space = disk_space();
  return engine;
}

Status Launcher::run_job(const std::string& game, const CancelToken& token) {
  // The token is not watched while waiting: a verify or an uninstall that
  // holds the lock ends on its own, and the job then stops here.
  GamePermit permit = game_lock(game)->acquire();
  if (token.is_cancelled()) return fail(CoreError::Cancelled{});

  std::optional<Build> build;
  {
    auto state = lock_state();
    build = latest_build(*state, game);
  }
  if (!build) return fail(CoreError::Unavailable{game});
  const auto install = game_dir(game);
  if (!install) return fail(CoreError::NotInstalled{game});

  auto state = read_game_state(*install);
  if (!state) return fail(std::move(state.error()));
  if (is_installed_version(*state, build->version)) {
    return clear_superseded_staging(*install, apply_lock());
  }

  JobProgress sink(*this, game);
  if (auto staged = install_build(engine(), game, *build, *install, sink, token, apply_lock());
      !staged) {
    return staged;
  }

  std::lock_guard apply(apply_lock());
  auto finished = finish_update(game, *install);
  if (!finished) return fail(std::move(finished.error()));
  return {};
}

}  // namespace korvane
