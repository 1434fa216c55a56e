#include "platform/file_clone.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "platform/safe_fs.h"

namespace korvane {
namespace {

// Errors after which the next method may still work: the file systems or the
// kernel do not offer this way of copying.
bool method_unsupported(int error) {
  return error == EOPNOTSUPP || error == ENOTSUP || error == EXDEV || error == EINVAL ||
         error == ENOSYS || error == ENOTTY || error == EBADF || error == EPERM;
}

// In-kernel copy from the current offsets to the end; answers 0, the errno, or
// -1 when the method is not available before anything was copied (the
// offsets are unmoved then, so plain copying can start over).
int copy_range(int in, int out, bool& copied_any) {
  for (;;) {
    const ssize_t n = ::copy_file_range(in, nullptr, out, nullptr, size_t{1} << 30, 0);
    if (n > 0) {
      copied_any = true;
      continue;
    }
    if (n == 0) return 0;
    if (errno == EINTR) continue;
    if (!copied_any && method_unsupported(errno)) return -1;
    return errno;
  }
}

int copy_plain(int in, int out) {
  std::vector<char> buffer(size_t{1} << 18);
  for (;;) {
    const ssize_t n = ::read(in, buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) return 0;
    if (const int error = write_fully(out, buffer.data(), static_cast<size_t>(n)); error != 0) {
      return error;
    }
  }
}

}  // namespace

std::expected<CloneMethod, int> clone_file(const std::filesystem::path& from,
                                           const std::filesystem::path& to, mode_t mode,
                                           CloneMethod first, bool flush) {
  // O_NONBLOCK: a pipe planted in place of the source must not stall the
  // open until a writer comes; it has no effect on a plain file.
  UniqueFd in(::open(from.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (in.get() < 0) return std::unexpected(errno);
  struct stat info {};
  if (::fstat(in.get(), &info) != 0) return std::unexpected(errno);
  if (!S_ISREG(info.st_mode)) return std::unexpected(S_ISDIR(info.st_mode) ? EISDIR : EINVAL);
  UniqueFd out(::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
  if (out.get() < 0) return std::unexpected(errno);

  auto failed = [&](int error) -> std::expected<CloneMethod, int> {
    ::close(out.release());
    ::unlink(to.c_str());
    return std::unexpected(error);
  };

  CloneMethod method = first;
  if (method == CloneMethod::Clone) {
    if (::ioctl(out.get(), FICLONE, in.get()) != 0) method = CloneMethod::CopyRange;
  }
  if (method == CloneMethod::CopyRange) {
    bool copied_any = false;
    const int result = copy_range(in.get(), out.get(), copied_any);
    if (result > 0) return failed(result);
    if (result < 0) method = CloneMethod::ReadWrite;
  }
  if (method == CloneMethod::ReadWrite) {
    if (const int result = copy_plain(in.get(), out.get()); result != 0) return failed(result);
  }
  if (flush && ::fsync(out.get()) != 0) return failed(errno);
  if (::close(out.release()) != 0) {
    const int error = errno;
    ::unlink(to.c_str());
    return std::unexpected(error);
  }
  return method;
}

}  // namespace korvane
