#include "platform/disk_space.h"

#include <sys/statvfs.h>

#include <cerrno>
#include <limits>

namespace korvane {

std::expected<uint64_t, int> SystemDiskSpace::available(const std::filesystem::path& path) const {
  std::filesystem::path probe = path.empty() ? std::filesystem::path(".") : path;
  for (;;) {
    struct statvfs info {};
    if (statvfs(probe.c_str(), &info) == 0) {
      const uint64_t blocks = info.f_bavail;
      const uint64_t unit = info.f_frsize != 0 ? info.f_frsize : info.f_bsize;
      if (unit != 0 && blocks > std::numeric_limits<uint64_t>::max() / unit) {
        return std::numeric_limits<uint64_t>::max();
      }
      return blocks * unit;
    }
    const int error = errno;
    if (error == EINTR) continue;
    // Only a missing path is looked up through its parent; any other failure
    // (access denied, I/O error) is the answer.
    if (error != ENOENT || !probe.has_relative_path()) return std::unexpected(error);
    const std::filesystem::path parent = probe.parent_path();
    if (parent == probe || parent.empty()) return std::unexpected(error);
    probe = parent;
  }
}

}  // namespace korvane
