#include "proto/json_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace korvane {

Result<std::optional<std::string>> read_file_bytes(const std::filesystem::path& path) {
  // Non-blocking, so that a named pipe planted in a file's place reads as
  // empty instead of waiting for a writer forever.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    if (errno == ENOENT) return std::optional<std::string>{};
    return fail_errno();
  }
  std::string bytes;
  size_t expected = 0;
  struct stat info {};
  if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_size > 0) {
    if (static_cast<uint64_t>(info.st_size) > kMaxFileBytes) {
      ::close(fd);
      return fail(CoreError::os(EFBIG));
    }
    expected = static_cast<size_t>(info.st_size);
  }
  // Read straight into the text, with room for the size the file has (and a
  // piece more, to see its end): a copy through a buffer of its own cost as
  // much as the reading for a large state.json.
  constexpr size_t kPiece = 65536;
  int error = 0;
  for (bool ended = false; !ended && error == 0;) {
    // A device in a file's place (a link to /dev/zero) may never end.
    if (bytes.size() > kMaxFileBytes) {
      error = EFBIG;
      break;
    }
    const size_t room = std::max(kPiece, expected > bytes.size() ? expected - bytes.size() + 1 : kPiece);
    bytes.resize_and_overwrite(bytes.size() + room, [&](char* data, size_t size) {
      size_t at = size - room;
      for (;;) {
        const ssize_t n = ::read(fd, data + at, size - at);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) error = errno;
        if (n == 0) ended = true;
        if (n > 0) at += static_cast<size_t>(n);
        if (n <= 0 || at == size) return at;
      }
    });
  }
  ::close(fd);
  if (error == 0 && bytes.size() > kMaxFileBytes) error = EFBIG;
  if (error != 0) return fail(CoreError::os(error));
  return std::optional<std::string>(std::move(bytes));
}

}  // namespace korvane
