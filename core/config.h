// LauncherConfig: the launcher's whole configuration (the service, the
// trusted publisher keys, the data and library folders, and the tunables of
// the background work), with the layout of the data folder. It is built once
// at start-up (`LauncherConfig::create`, adjusted by `config_from_env`), then
// moved into the Launcher, which never changes it. A plain value: copy it
// freely; reading it from several threads is safe.
//
// The tunables are durations so that tests can run the loops in
// milliseconds.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/runtime.h"
#include "platform/http.h"
#include "proto/error.h"

namespace korvane {

class DiskSpace;
class Launcher;

// Runs one queued install job for a game under the job's token and answers
// its outcome (CoreError::Cancelled once the token stops it). The queue
// worker calls it for every job; an empty one means the launcher's own
// install job.
using JobRunner =
    std::function<Status(Launcher& launcher, const std::string& game, const CancelToken& token)>;

// The platform this program was built for; the catalog's build for it is the
// one installed, and a fetched manifest must name it.
#if defined(_WIN32)
inline constexpr std::string_view this_platform = "windows-x86_64";
#else
inline constexpr std::string_view this_platform = "linux-x86_64";
#endif

// The maker's service and its one trusted publisher key; both give way to
// KORVANE_SERVICE and KORVANE_PUBLISH_KEYS.
inline constexpr std::string_view builtin_service_url = "https://service.korvane.example";
inline constexpr std::string_view builtin_publish_key = "uO49Sj7X-ZbC1jzyqoFLe18-uNtYdIdlN75I4FdlGoA";

// How often one blob download is tried again, and how long it waits first.
struct RetryPolicy {
  Duration delay = std::chrono::seconds(2);
  uint32_t retries = 3;
};

struct LauncherConfig {
  std::string service;                    // base URL of the service
  std::vector<std::string> publish_keys;  // base64url Ed25519 public keys
  std::filesystem::path data_dir;
  std::filesystem::path library_dir;      // where new installs go unless settings say otherwise
  RetryPolicy blob_retry;
  Duration retry_delay = std::chrono::seconds(5);        // first wait after the service was unreachable
  Duration retry_max_delay = std::chrono::seconds(300);  // longest such wait
  Duration catalog_interval = std::chrono::seconds(600);
  Duration session_renewal = std::chrono::seconds(1800);
  Duration heartbeat = std::chrono::seconds(60);
  Duration exit_poll = std::chrono::seconds(2);
  // Replaces the system's free-space query (tests); none: the system's.
  std::shared_ptr<const DiskSpace> disk_space;
  // Time-outs of the service client: connecting, and the wait for an
  // answer's head and for each further piece of its body; and the extra
  // certificate authority it trusts (tests and the demo), which only this
  // configuration sets, never the environment.
  http::Settings http;
  // None: no build of the catalog is for this computer.
  std::optional<std::string> platform = std::string(this_platform);
  // Replaces the install job of the queue worker (tests drive the queue
  // through it); empty: the launcher's own.
  JobRunner job_runner;

  // The configuration with the system's folders and the default tunables.
  // The service text and the keys are taken as they are (judged later);
  // fails only when a per-user folder cannot be found, with the I/O error
  // "this system has no data folder". Creates nothing.
  static Result<LauncherConfig> create(std::string service, std::vector<std::string> publish_keys);
};

// <local application data>/korvane/library, or none without that folder.
std::optional<std::filesystem::path> default_library_dir();

// <data>/<name>. Path functions only join: they touch no file.
std::filesystem::path data_file(const std::filesystem::path& data_dir, std::string_view name);
// <data>/cache/<name>
std::filesystem::path cache_file(const std::filesystem::path& data_dir, std::string_view name);
// <data>/cache/pictures/<id>.png; the id is not checked here.
std::filesystem::path picture_file(const std::filesystem::path& data_dir, std::string_view id);

// Reads one environment variable; none when unset or not valid UTF-8.
using EnvLookup = std::function<std::optional<std::string>(const char* name)>;
std::optional<std::string> process_env(const char* name);

// The trusted keys of a KORVANE_PUBLISH_KEYS text: the pieces between
// commas, spaces and line feeds, empty pieces dropped, nothing else trimmed.
std::vector<std::string> split_publish_keys(std::string_view text);

// The start-up configuration: KORVANE_SERVICE (else the built-in URL),
// KORVANE_PUBLISH_KEYS (else the built-in key), and, when KORVANE_DATA_DIR is
// set and not empty, its "data" and "library" subfolders in place of the
// system's folders. The tunables keep their defaults.
Result<LauncherConfig> config_from_env(const EnvLookup& env = process_env);

}  // namespace korvane
