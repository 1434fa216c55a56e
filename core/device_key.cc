#include "core/device_key.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "core/install_dir.h"
#include "platform/host.h"
#include "platform/safe_fs.h"
#include "proto/atomic_file.h"
#include "proto/base64.h"
#include "proto/utf8.h"

namespace korvane {
namespace fs = std::filesystem;

namespace {

#ifdef _WIN32
constexpr std::string_view kSystemName = "Windows";
#else
constexpr std::string_view kSystemName = "Linux";
#endif

// Wipes its text when it goes: the key file's content is the seed itself.
struct SecretText {
  std::string text;
  SecretText() = default;
  SecretText(const SecretText&) = delete;
  SecretText& operator=(const SecretText&) = delete;
  ~SecretText() { sodium_memzero(text.data(), text.size()); }
};

void key_file_text(const DeviceKey& key, SecretText& out) {
  out.text = base64_encode(key.seed());
  out.text += '\n';
}

// Creates a missing key folder closed to other users. An existing folder
// keeps its mode: the path is the caller's, and tightening a shared folder
// (say, a temporary folder) would break others.
Status prepare_folder(const fs::path& key_path) {
  const fs::path folder = key_path.parent_path();
  if (folder.empty()) return {};
  std::error_code ec;
  if (!folder.parent_path().empty()) fs::create_directories(folder.parent_path(), ec);
  if (ec) return fail(CoreError::os(ec.value()));
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return fail_errno();
  return {};
}

Status write_key_file(const fs::path& path, const DeviceKey& key) {
  if (auto ready = prepare_folder(path); !ready) return ready;
  SecretText text;
  key_file_text(key, text);
  return write_atomically(path, text.text, 0600);
}

// The whole file into `content`; false when the file does not exist.
Result<bool> read_file(const fs::path& path, SecretText& content) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return false;
    return fail_errno();
  }
  char buffer[4096];
  for (;;) {
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0) {
      if (errno == EINTR) continue;
      const int error = errno;
      ::close(fd);
      sodium_memzero(buffer, sizeof buffer);
      return fail(CoreError::os(error));
    }
    if (got == 0) break;
    content.text.append(buffer, static_cast<size_t>(got));
  }
  ::close(fd);
  sodium_memzero(buffer, sizeof buffer);
  return true;
}

}  // namespace

Result<DeviceKey> load_device_key(const fs::path& path) {
  SecretText content;
  const auto found = read_file(path, content);
  if (!found) return fail(found.error());
  if (!*found) {
    DeviceKey key = DeviceKey::generate();
    if (auto written = write_key_file(path, key); !written) return fail(std::move(written.error()));
    return key;
  }
  const std::string& text = content.text;
  if (!is_valid_utf8(text)) return fail(CoreError::io("stream did not contain valid UTF-8", EILSEQ));
  auto seed = base64_decode(trim_white_space(text));
  if (!seed || seed->size() != 32) {
    if (seed) sodium_memzero(seed->data(), seed->size());
    return fail(CoreError::BadFile{path, "not a device key"});
  }
  DeviceKey key = DeviceKey::from_seed(std::span<const uint8_t, 32>(seed->data(), 32));
  sodium_memzero(seed->data(), seed->size());
  return key;
}

Status write_device_key(const fs::path& path, const DeviceKey& key) {
  fs::path fresh = path;
  fresh.replace_extension("key.new");
  if (auto removed = remove_file_if_present(fresh); !removed) return removed;
  if (auto written = write_key_file(fresh, key); !written) return written;
  if (::rename(fresh.c_str(), path.c_str()) != 0) return fail_errno();
  // Until the folder is flushed a power loss can bring the old key back:
  // one the service has already rejected, with the code used up. The key is
  // in place by now, so a folder that cannot be flushed (as with every
  // atomic write) fails nothing.
  (void)sync_dir(path.parent_path().empty() ? fs::path(".") : path.parent_path());
  return {};
}

std::string device_name_for(const std::optional<std::string>& host) {
  std::string_view name;
  if (host && is_valid_utf8(*host)) name = trim_white_space(*host);
  if (name.empty()) name = "Desktop";
  return fmt::format("{} ({})", name, kSystemName);
}

std::string device_name() { return device_name_for(host_name()); }

}  // namespace korvane
