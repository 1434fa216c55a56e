// The install job: one queued game brought to the catalog's latest build.
#include "core/install_job.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "core/install_dir.h"
#include "core/launcher.h"
#include "core/unpack.h"
#include "platform/memory.h"
#include "platform/safe_fs.h"
#include "proto/keys.h"

namespace korvane {
namespace {

// How many reused files are copied at once.
constexpr size_t kParallelCopies = 8;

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
  if (auto made = create_folders(install); !made) return made;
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

// Files are staged without a flush each (one flush per file made ext4
// commit its journal once per file, one after another). Everything staged is
// made durable at once before staging.json says the build is complete: one
// flush of the library's file system writes every staged file and folder
// and commits the journal once.
Status flush_staged_tree(const std::filesystem::path& staging) {
  UniqueFd folder(::open(staging.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!folder) return fail_errno();
  if (::syncfs(folder.get()) != 0) return fail_errno();
  return {};
}

// Writes staged files out while the job is still staging more: a flush of
// the library's file system every second, on a thread of its own, for as
// long as it lives. The flush that staging complete waits for then finds
// little left to write; alone it took seconds for a build of 100,000 small
// files, in which nothing else went on. Its failures do not matter: that
// last flush answers for every staged file.
class FlushWhileStaging {
 public:
  explicit FlushWhileStaging(const std::filesystem::path& staging)
      : folder_(::open(staging.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)) {
    if (!folder_) return;
    try {
      thread_ = std::jthread([this](std::stop_token stop) { run(stop); });
    } catch (const std::system_error&) {
      // Without a thread everything is written by the last flush.
    }
  }
  FlushWhileStaging(const FlushWhileStaging&) = delete;
  FlushWhileStaging& operator=(const FlushWhileStaging&) = delete;
  ~FlushWhileStaging() {
    thread_.request_stop();
    if (thread_.joinable()) thread_.join();
  }

 private:
  void run(const std::stop_token& stop) {
    std::unique_lock lock(mutex_);
    while (!wake_.wait_for(lock, stop, std::chrono::seconds(1), [&stop] { return stop.stop_requested(); })) {
      (void)::syncfs(folder_.get());
    }
  }

  const UniqueFd folder_;
  std::mutex mutex_;
  std::condition_variable_any wake_;
  std::jthread thread_;  // last: stopped and joined before the rest goes
};

// A folder that cannot be listed does not count as empty.
bool folder_is_empty(const std::filesystem::path& folder) {
  std::error_code error;
  const std::filesystem::directory_iterator entries(folder, error);
  return !error && entries == std::filesystem::directory_iterator();
}

// Until staging.json says complete, a staged file may be what a power cut
// left of it: renamed into place but short, or holding zeros where its data
// never reached the disk. Every file found in the staging folder is kept
// only when it has its entry's size and digest; anything else in its place
// is removed, so that it counts as missing and is fetched again. Links are
// never followed: a folder on the way that is not a real folder ends the
// check of that file (its placement refuses it later). With `drop_shared`
// a file that has another name too (reused by a link from a build that may
// have run since) is removed as well: it is reused again by a copy.
Status drop_damaged_staged_files(std::span<const FileEntry> files, const std::filesystem::path& staging,
                                 bool drop_shared) {
  if (folder_is_empty(staging)) return {};
  for (const FileEntry& file : files) {
    const std::filesystem::path relative(file.path);
    auto folder = open_dir_beneath(staging, relative.parent_path(), false);
    if (!folder) continue;
    const std::string name = relative.filename().string();
    struct stat info {};
    if (::fstatat(folder->get(), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) continue;
      return fail_errno();
    }
    if (S_ISREG(info.st_mode) && static_cast<uint64_t>(info.st_size) == file.size &&
        !(drop_shared && info.st_nlink > 1)) {
      auto digest = file_sha256_beneath(staging, relative);
      if (digest && *digest == file.sha256) continue;
    }
    if (S_ISDIR(info.st_mode)) {
      if (const int failed = remove_tree(staging / relative); failed != 0 && failed != ENOENT) {
        return fail(CoreError::os(failed));
      }
    } else if (::unlinkat(folder->get(), name.c_str(), 0) != 0 && errno != ENOENT) {
      return fail_errno();
    }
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
                         std::vector<const FileEntry*>& download, bool link, bool nothing_staged) {
  // Both folders are opened once for every link: reopening them per file
  // was most of the system calls of an update of many small files. A
  // folder that cannot be opened leaves the copies to do the work.
  UniqueFd old_dir, staging_dir;
  if (link && !reuse.empty()) {
    old_dir = UniqueFd(::open(old_version.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    staging_dir = UniqueFd(::open(staging.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    link = old_dir && staging_dir;
  }
  // One copy at a time spent most of an update of many small files waiting
  // on single system calls; a few at once keep the disk busy.
  const size_t threads = std::min<size_t>(kParallelCopies, reuse.size());
  std::vector<uint8_t> to_download(reuse.size(), 0);
  std::mutex error_lock;
  std::optional<std::pair<size_t, CoreError>> first_error;
  auto worker = [&](size_t lane) {
    for (size_t i = 0; i < reuse.size(); ++i) {
      const FileEntry& entry = *reuse[i].file;
      if (threads > 1 && entry.sha256.hash() % threads != lane) continue;
      {
        std::lock_guard lock(error_lock);
        if (first_error && first_error->first < i) return;
      }
      const std::filesystem::path target = staging / entry.path;
      if (!nothing_staged && entry_exists(target)) continue;
      if (link) {
        auto linked = link_verified(entry, old_dir.get(), reuse[i].from, staging_dir.get());
        if (linked && *linked) continue;
      }
      auto copied = copy_verified(downloads, entry, old_version / reuse[i].from, target, staging,
                                  Durability::by_caller);
      if (!copied) {
        std::lock_guard lock(error_lock);
        if (!first_error || i < first_error->first) first_error.emplace(i, std::move(copied.error()));
        return;
      }
      if (!*copied) to_download[i] = 1;
    }
  };
  {
    std::vector<std::jthread> workers;
    for (size_t lane = 1; lane < threads; ++lane) {
      try {
        workers.emplace_back(worker, lane);
      } catch (const std::system_error&) {
        // Without a thread its lane is done below, on this one.
        break;
      }
    }
    for (size_t lane = workers.size() + 1; lane < threads; ++lane) worker(lane);
    if (threads > 0) worker(0);
  }
  if (first_error) return fail(std::move(first_error->second));
  for (size_t i = 0; i < reuse.size(); ++i) {
    if (to_download[i]) download.push_back(reuse[i].file);
  }
  return {};
}

Status clear_superseded_staging(const std::filesystem::path& install, std::mutex& apply_lock) {
  std::lock_guard apply(apply_lock);
  return clear_staging(install);
}

Status install_build(const Engine& engine, const std::string& game, const Build& build,
                     const std::filesystem::path& install, ProgressSink& sink,
                     const CancelToken& token, std::mutex& apply_lock, const PlayStamp& play_stamp) {
  // Before anything staged is looked at: files staged by links are trusted
  // only while the game has not started since.
  const std::optional<uint64_t> stamp = play_stamp ? play_stamp() : std::nullopt;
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
  // The signed manifest is not needed apart from the record any more: moved,
  // not copied (for a large build its text is megabytes).
  Staged record{manifest.version, std::move(verified->signed_manifest), false};
  if (auto written = write_staged(install, record); !written) return written;
  // While the files are staged the text lives only in staging.json, which
  // is marked complete in place of being written again.
  std::string().swap(record.build.manifest);  // its memory goes (an assignment would keep it)
  // A staging folder found empty (always, for a job that is not resumed)
  // answers every question of the first pass about staged files: none is
  // there, so none is checked, counted or looked for one by one.
  const bool nothing_staged = folder_is_empty(staging);
  if (!nothing_staged) {
    if (auto checked = drop_damaged_staged_files(manifest.files, staging, !stamp); !checked) return checked;
  }

  uint64_t missing = 0;
  if (nothing_staged) {
    for (const FileEntry& file : manifest.files) missing += file.size;
  } else {
    missing = missing_bytes(manifest.files, staging);
  }
  if (auto space = check_free_space(*engine.disk_space, install, missing); !space) return space;

  auto old_state = read_game_state(install);
  if (!old_state) return fail(std::move(old_state.error()));
  auto old_manifest = installed_manifest(*old_state);
  if (!old_manifest) return fail(std::move(old_manifest.error()));
  // Of the installed build only its version and parsed files are used from
  // here on: its signed text (megabytes for a large build) goes.
  if (*old_state) std::string().swap((*old_state)->build.manifest);
  const FilePlan plan = plan_files(*old_manifest ? &**old_manifest : nullptr, manifest);

  // Stages every file not staged yet: reused ones first, then the downloads.
  auto stage_missing = [&](bool link, bool none_staged) -> Status {
    std::vector<const FileEntry*> download;
    for (const FileEntry* entry : plan.fetch) {
      if (none_staged || !entry_exists(staging / entry->path)) download.push_back(entry);
    }
    if (*old_manifest) {
      if (auto copied = copy_reused_files(plan.reuse, version_dir(install, (*old_state)->version),
                                          staging, downloads, download, link, none_staged);
          !copied) {
        return copied;
      }
    }
    return download_blobs(engine, download, staging, downloads, sink, token, Durability::by_caller);
  };

  bool link = stamp.has_value() && !plan.reuse.empty();
  for (bool first = true;; first = false) {
    {
      const FlushWhileStaging flushing(staging);
      if (auto staged_all = stage_missing(link, first && nothing_staged); !staged_all) return staged_all;
    }
    // A complete staging.json promises every staged file whole.
    if (auto flushed = flush_staged_tree(staging); !flushed) return flushed;
    {
      std::lock_guard apply(apply_lock);
      if (!link || play_stamp() == stamp) {
        if (auto complete = mark_staging_complete(install); !complete) return complete;
        break;
      }
    }
    // The game started while the staged build shared files with it: what
    // it wrote would be in the new build. Those files are reused again by
    // copies (checked as always), and anything that fails is downloaded.
    link = false;
    if (auto checked = drop_damaged_staged_files(manifest.files, staging, true); !checked) return checked;
  }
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

  {
    // Not kept through the job: it holds the installed build's whole text.
    auto state = read_game_state(*install);
    if (!state) return fail(std::move(state.error()));
    if (is_installed_version(*state, build->version)) {
      return clear_superseded_staging(*install, apply_lock());
    }
  }
  return_freed_memory();

  JobProgress sink(*this, game);
  const PlayStamp stamp = [this, &game]() -> std::optional<uint64_t> {
    auto state = lock_state();
    if (state->running.contains(game)) return std::nullopt;
    const auto starts = state->starts.find(game);
    return starts == state->starts.end() ? 0 : starts->second;
  };
  auto staged = install_build(engine(), game, *build, *install, sink, token, apply_lock(), stamp);
  // The job's parsed manifests are gone: their memory is given back before
  // the switch-over reads the staged build again.
  return_freed_memory();
  if (!staged) return staged;

  std::lock_guard apply(apply_lock());
  auto finished = finish_update(game, *install);
  return_freed_memory();
  if (!finished) return fail(std::move(finished.error()));
  return {};
}

}  // namespace korvane
