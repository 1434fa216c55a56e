// Engine: the install engine's read-only settings inside the Launcher (the
// trusted publisher keys, the retry rule of blob downloads, the shared
// service client, the free-space query, the longest path allowed for a file
// of an install, this computer's platform), and the small checks an install
// job runs before it copies or downloads anything. Built once when the
// launcher opens and never changed; read from any thread without a lock.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/config.h"
#include "platform/disk_space.h"
#include "proto/error.h"
#include "proto/manifest.h"
#include "proto/records.h"

namespace korvane {

class Api;

// The longest path a file of an install may have, in UTF-16 code units. The
// Windows limit is kept on every system so that a library folder can move
// between systems.
inline constexpr uint64_t kMaxPath = 259;

struct Engine {
  std::vector<std::string> publish_keys;
  RetryPolicy blob_retry;
  std::shared_ptr<Api> api;
  std::shared_ptr<const DiskSpace> disk_space;
  uint64_t max_path = kMaxPath;
  std::optional<std::string> platform;

  // From the configuration and the launcher's own client (shared, not a
  // second one); the system's free-space query unless the configuration
  // supplies one.
  static Engine create(const LauncherConfig& config, std::shared_ptr<Api> api);
};

// The length of a path as Windows counts it: UTF-16 code units of its text
// (2 for a character outside the Basic Multilingual Plane), each invalid
// UTF-8 sequence counted as one U+FFFD.
uint64_t utf16_length(std::string_view text);

// Measures every file of the manifest under its version folder, in manifest
// order, then the shape of a blob's partial file under <install>/downloads;
// the first path longer than `limit` is CoreError::PathTooLong. Touches no
// file.
Status check_path_lengths(const std::filesystem::path& install, const Manifest& manifest,
                          uint64_t limit);

// The sizes of the files whose path under `staging` does not exist (any
// failure to read its metadata counts as missing).
uint64_t missing_bytes(std::span<const FileEntry> files, const std::filesystem::path& staging);

// True when the state names exactly this version (letter case counts).
bool is_installed_version(const std::optional<GameState>& state, std::string_view version);

// Asks for a tenth more than `needed` on the volume of `install`:
// CoreError::DiskFull{needed + needed/10, free} when there is less; a failed
// query is CoreError::Io.
Status check_free_space(const DiskSpace& disk, const std::filesystem::path& install,
                        uint64_t needed);

}  // namespace korvane
