// DiskSpace: how many bytes the calling user may still write on the volume
// that holds a path, asked before an install stages a build. The launcher
// keeps one shared instance (the system's, or one supplied by its
// configuration); it holds no mutable state, so any thread may call it at any
// time.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>

namespace korvane {

class DiskSpace {
 public:
  virtual ~DiskSpace() = default;
  // Free bytes available to this user on the volume of `path`, or the errno
  // of the failed query.
  virtual std::expected<uint64_t, int> available(const std::filesystem::path& path) const = 0;
};

// The operating system's figure: statvfs f_bavail * f_frsize, the space an
// unprivileged writer may use (the root reserve is left out). A path that does
// not exist yet is answered for its nearest existing ancestor, since that is
// the volume the path will be created on.
class SystemDiskSpace final : public DiskSpace {
 public:
  std::expected<uint64_t, int> available(const std::filesystem::path& path) const override;
};

// One fixed answer for every path: a byte count, or an errno. For tests and
// for configurations that must not depend on the machine's disks.
class FixedDiskSpace final : public DiskSpace {
 public:
  explicit FixedDiskSpace(uint64_t bytes) : answer_(bytes) {}
  static FixedDiskSpace failing(int error) { return FixedDiskSpace(std::unexpected(error)); }
  std::expected<uint64_t, int> available(const std::filesystem::path&) const override {
    return answer_;
  }

 private:
  explicit FixedDiskSpace(std::expected<uint64_t, int> answer) : answer_(answer) {}
  std::expected<uint64_t, int> answer_;
};

}  // namespace korvane
