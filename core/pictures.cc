// The picture cache: profile pictures kept under their content hash.
#include <sys/stat.h>

#include "core/launcher.h"
#include "proto/atomic_file.h"
#include "proto/hash.h"

namespace korvane {

Status store_picture(const std::filesystem::path& path, const std::string& id,
                     std::string_view bytes) {
  if (sha256_hex(bytes) != id) return fail(CoreError::HashMismatch{id});
  return write_atomically(path, bytes);
}

Result<std::filesystem::path> Launcher::cached_picture(const std::string& id) {
  // The id becomes a file name: nothing is read or sent for anything else.
  if (!is_sha256_hex(id)) return fail(CoreError::BadName{id});
  auto path = picture_file(config_.data_dir, id);
  // A cached file is trusted: its name is the hash of what was stored.
  struct stat info {};
  if (::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode)) return path;
  auto bytes = api_->picture(id);
  if (!bytes) return fail(std::move(bytes.error()));
  if (auto stored = store_picture(path, id, *bytes); !stored) return fail(std::move(stored.error()));
  return path;
}

Result<std::filesystem::path> Launcher::cached_asset(const std::string& name) {
  const auto dot = name.find('.');
  const std::string digits = name.substr(0, dot);
  const std::string_view extension =
      dot == std::string::npos ? std::string_view{} : std::string_view(name).substr(dot + 1);
  if (dot == std::string::npos || !is_sha256_hex(digits) ||
      (extension != "webp" && extension != "png" && extension != "jpg")) {
    return fail(CoreError::BadName{name});
  }
  auto path = cache_file(config_.data_dir, "assets") / name;
  struct stat info {};
  if (::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode)) return path;
  auto bytes = guarded([&] { return api_->asset(name); });
  if (!bytes) return fail(std::move(bytes.error()));
  if (auto stored = store_picture(path, digits, *bytes); !stored) return fail(std::move(stored.error()));
  return path;
}

}  // namespace korvane
