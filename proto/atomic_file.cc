#include "proto/atomic_file.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <system_error>

#include "proto/base64.h"
#include "proto/random.h"

namespace korvane {
namespace fs = std::filesystem;

namespace {

fs::path folder_of(const fs::path& target) {
  fs::path parent = target.parent_path();
  return parent.empty() ? fs::path(".") : parent;
}

// Writes everything, resuming after short writes and interrupted calls.
bool write_all(int fd, const uint8_t* data, size_t size) {
  while (size > 0) {
    const ssize_t written = ::write(fd, data, size);
    if (written < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += written;
    size -= static_cast<size_t>(written);
  }
  return true;
}

// Makes the rename itself durable. The new content is already in place when
// this runs, so a file system that cannot flush folders does not turn a
// completed replacement into a reported failure.
void flush_folder(const fs::path& folder) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

}  // namespace

fs::path temporary_path(const fs::path& target) {
  std::array<uint8_t, 6> noise;
  random_bytes(noise);
  const std::string name = fmt::format(".{}.{}.tmp", path_text(target.filename()), base64_encode(noise));
  return target.parent_path() / name;
}

Status write_atomically(const fs::path& target, std::span<const uint8_t> bytes, mode_t mode) {
  return write_atomically_with(
      target,
      [&](const ByteSink& sink) {
        return sink(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
      },
      mode);
}

Status write_atomically_with(const fs::path& target, const std::function<bool(const ByteSink&)>& produce,
                             mode_t mode, const std::function<std::optional<CoreError>()>& error_of) {
  const fs::path parent = target.parent_path();
  if (!parent.empty()) {
    std::error_code ec;
    fs::create_directories(parent, ec);
    if (ec) return fail(CoreError::os(ec.value()));
  }

  const fs::path temporary = temporary_path(target);
  // Exclusive and without following links: a name planted in the folder
  // beforehand cannot redirect the write elsewhere.
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) return fail_errno();

  int error = 0;
  int sink_error = 0;
  const ByteSink sink = [&](std::string_view piece) {
    if (write_all(fd, reinterpret_cast<const uint8_t*>(piece.data()), piece.size())) return true;
    sink_error = errno;
    return false;
  };
  if (!produce(sink)) {
    ::close(fd);
    ::unlink(temporary.c_str());
    if (error_of) {
      if (auto failure = error_of()) return fail(std::move(*failure));
    }
    return fail(CoreError::os(sink_error != 0 ? sink_error : EIO));
  }
  if (::fsync(fd) != 0) error = errno;
  if (::close(fd) != 0 && error == 0) error = errno;
  if (error == 0 && ::rename(temporary.c_str(), target.c_str()) != 0) error = errno;
  if (error != 0) {
    ::unlink(temporary.c_str());
    return fail(CoreError::os(error));
  }
  flush_folder(folder_of(target));
  return {};
}

Status write_atomically(const fs::path& target, std::string_view bytes, mode_t mode) {
  return write_atomically(target, std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()), mode);
}

}  // namespace korvane
