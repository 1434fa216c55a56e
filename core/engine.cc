/*
 * Gathers the settings an install needs and answers its questions beforehand: whether the paths
 * fit, how many bytes are absent and whether the volume has room. The checks return the first
 * problem as an error value and change nothing on disk. Path checks measure text alone, while the
 * missing-byte count and the space check ask the system.
 */
#include "core/engine.h"

#include <sys/stat.h>

#include <limits>

#include "core/install_dir.h"
#include "proto/utf8.h"

namespace korvane {

Engine Engine::create(const LauncherConfig& config, std::shared_ptr<Api> api) {
  Engine engine;
  engine.publish_keys = config.publish_keys;
  engine.blob_retry = config.blob_retry;
  engine.api = std::move(api);
  engine.disk_space = config.disk_space ? config.disk_space : std::make_shared<SystemDiskSpace>();
  engine.platform = config.platform;
  return engine;
}

uint64_t utf16_length(std::string_view text) {
  const std::string valid = to_utf8_lossy(text);
  uint64_t units = 0;
  for (const char c : valid) {
    const auto byte = static_cast<unsigned char>(c);
    // One unit per lead byte; a four-byte form (outside the BMP) is a pair.
    if ((byte & 0xC0) != 0x80) units += byte >= 0xF0 ? 2 : 1;
  }
  return units;
}

Status check_path_lengths(const std::filesystem::path& install, const Manifest& manifest,
                          uint64_t limit) {
  const std::filesystem::path version = version_dir(install, manifest.version);
  auto check = [limit](const std::filesystem::path& path) -> Status {
    if (utf16_length(path.native()) > limit) return fail(CoreError::PathTooLong{path, limit});
    return {};
  };
  for (const FileEntry& file : manifest.files) {
    // The manifest's "/" separators are this system's own.
    if (auto ok = check(version / file.path); !ok) return ok;
  }
  // Blob ids are 64 hex digits, so a single made-up id measures the partial file of every blob.
  return check(partial_path(install / "downloads", std::string(64, '0')));
}

uint64_t missing_bytes(std::span<const FileEntry> files, const std::filesystem::path& staging) {
  uint64_t missing = 0;
  for (const FileEntry& file : files) {
    // Does not follow links, so a link counts as present even when its target is gone. Size and
    // content are not compared.
    struct stat info {};
    if (::lstat((staging / file.path).c_str(), &info) != 0) missing += file.size;
  }
  return missing;
}

bool is_installed_version(const std::optional<GameState>& state, std::string_view version) {
  return state.has_value() && state->version == version;
}

Status check_free_space(const DiskSpace& disk, const std::filesystem::path& install,
                        uint64_t needed) {
  const auto free = disk.available(install);
  if (!free) return fail(CoreError::os(free.error()));
  const uint64_t margin = needed / 10;
  // Compares before adding, since the sum could wrap to a small number and pass. 1000 asks for
  // 1100, 9 asks for 9 because the tenth rounds down to 0, and a sum beyond the range becomes the
  // maximum.
  const uint64_t required = needed > std::numeric_limits<uint64_t>::max() - margin
                                ? std::numeric_limits<uint64_t>::max()
                                : needed + margin;
  if (required > *free) return fail(CoreError::DiskFull{required, *free});
  return {};
}

}  // namespace korvane
