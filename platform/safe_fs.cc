#include "platform/safe_fs.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/close_range.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

namespace korvane {

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  if (this != &other) {
    reset();
    fd_ = other.release();
  }
  return *this;
}

void UniqueFd::reset() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

int UniqueFd::close() {
  if (fd_ < 0) return 0;
  const int result = ::close(release());
  return result == 0 ? 0 : errno;
}

namespace {

constexpr int kDirFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

std::expected<UniqueFd, int> open_child_dir(int parent, const char* name, bool create) {
  for (int attempt = 0; attempt < 2; ++attempt) {
    const int fd = ::openat(parent, name, kDirFlags);
    if (fd >= 0) return UniqueFd(fd);
    if (errno != ENOENT || !create) return std::unexpected(errno);
    // Another creator may win the race; the open then finds its folder.
    if (::mkdirat(parent, name, 0755) != 0 && errno != EEXIST) return std::unexpected(errno);
  }
  return std::unexpected(ENOENT);
}

int remove_entries(UniqueFd dir);

// The entries of the folder open at `dir` (but "." and "..") with their
// types from the listing, read from its start. Answers 0 or the errno.
int list_entries(int dir, std::vector<std::string>& names, std::vector<unsigned char>& types) {
  // Close-on-exec like every descriptor of the program: a game started
  // while a removal runs must not inherit it.
  const int fd = ::fcntl(dir, F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return errno;
  DIR* stream = ::fdopendir(fd);
  if (stream == nullptr) {
    const int error = errno;
    ::close(fd);
    return error;
  }
  ::rewinddir(stream);
  errno = 0;
  while (const dirent* entry = ::readdir(stream)) {
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    names.emplace_back(name);
    types.push_back(entry->d_type);
  }
  const int read_error = errno;
  ::closedir(stream);
  return read_error;
}

// Removes the entry `name` of the folder open at `parent` without following
// it: a folder with everything below it, anything else as it is. Answers 0,
// ENOENT when there is no such entry, or the first other errno.
int remove_child(int parent, const char* name) {
  auto child = open_child_dir(parent, name, false);
  if (child) {
    if (const int error = remove_entries(std::move(*child)); error != 0) return error;
    return ::unlinkat(parent, name, AT_REMOVEDIR) == 0 ? 0 : errno;
  }
  // Not a folder (a link or a file): removed as it is.
  if (child.error() != ENOTDIR && child.error() != ELOOP) return child.error();
  return ::unlinkat(parent, name, 0) == 0 ? 0 : errno;
}

// Removes every entry of the folder open at `dir` (the descriptor is taken
// over). Links and files are unlinked, folders emptied and removed.
int remove_entries(UniqueFd dir) {
  // Entries removed while reading may make readdir skip others on some file
  // systems, so the folder is read again until a pass finds it empty.
  for (;;) {
    std::vector<std::string> names;
    std::vector<unsigned char> types;
    if (const int error = list_entries(dir.get(), names, types); error != 0) return error;
    if (names.empty()) return 0;
    for (size_t i = 0; i < names.size(); ++i) {
      const char* name = names[i].c_str();
      const int error = types[i] == DT_DIR || types[i] == DT_UNKNOWN
                            ? remove_child(dir.get(), name)
                            : (::unlinkat(dir.get(), name, 0) == 0 ? 0 : errno);
      if (error != 0 && error != ENOENT) return error;
    }
  }
}

// Opens the trusted folder a walk starts from (links in its path followed).
std::expected<UniqueFd, int> open_base(const std::filesystem::path& base) {
  const int fd = ::open(base.empty() ? "." : base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(errno);
  return UniqueFd(fd);
}

// The folder open at `dir` once more, with a descriptor of its own.
std::expected<UniqueFd, int> duplicate(int dir) {
  const int fd = ::fcntl(dir, F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(errno);
  return UniqueFd(fd);
}

// The folder `relative` below the folder open at `base`, reached by opening
// each component in turn, never through a link. Answers the errno of the
// first component that cannot be opened as a folder.
std::expected<UniqueFd, int> walk_beneath(int base, const std::filesystem::path& relative, bool create) {
  if (relative.is_absolute()) return std::unexpected(EINVAL);
  UniqueFd current;
  for (const auto& part : relative) {
    const std::string& name = part.native();
    if (name.empty() || name == ".") continue;
    if (name == "..") return std::unexpected(EINVAL);
    auto next = open_child_dir(current ? current.get() : base, name.c_str(), create);
    if (!next) return next;
    current = std::move(*next);
  }
  if (!current) return duplicate(base);
  return current;
}

// `relative` as the kernel is to resolve it: its components joined by "/",
// "." when there are none. EINVAL for what the walk refuses too (an absolute
// path, ".."), so that both answer alike.
std::expected<std::string, int> beneath_text(const std::filesystem::path& relative) {
  if (relative.is_absolute()) return std::unexpected(EINVAL);
  std::string text;
  for (const auto& part : relative) {
    const std::string& name = part.native();
    if (name.empty() || name == ".") continue;
    if (name == "..") return std::unexpected(EINVAL);
    if (!text.empty()) text += '/';
    text += name;
  }
  if (text.empty()) return std::string(1, '.');
  return text;
}

// Cleared for good once openat2 answers that it cannot be used here: not
// there (before Linux 5.6), refused by a seccomp filter (EPERM, or ENOSYS
// as most filters answer), or not taking this size of `open_how`.
std::atomic<bool> kernel_resolves{true};

// openat2 with `flags` on `relative` below the folder open at `base`, never
// through a link (RESOLVE_NO_SYMLINKS, the last component included) and
// never out of it (RESOLVE_BENEATH). A descriptor, or -1 with errno; errno
// ENOSYS also when the kernel cannot resolve beneath a folder.
int open_resolved(int base, const std::string& relative, int flags) {
  if (!kernel_resolves.load(std::memory_order_relaxed)) {
    errno = ENOSYS;
    return -1;
  }
  open_how how{};
  how.flags = static_cast<uint64_t>(flags);
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS;
  const long fd = ::syscall(SYS_openat2, base, relative.c_str(), &how, sizeof how);
  if (fd >= 0) return static_cast<int>(fd);
  if (errno == ENOSYS || errno == EPERM || errno == E2BIG) {
    const int error = errno;
    kernel_resolves.store(false, std::memory_order_relaxed);
    errno = error;
  }
  return -1;
}

}  // namespace

std::expected<UniqueFd, int> open_dir_beneath(int base, const std::filesystem::path& relative, bool create) {
  auto text = beneath_text(relative);
  if (!text) return std::unexpected(text.error());
  const int fd = open_resolved(base, *text, kDirFlags);
  if (fd >= 0) return UniqueFd(fd);
  // A missing folder that is not to be made is the answer either way. For
  // everything else the walk answers: it makes what is missing, and gives
  // a link or a file on the way the answer it always had (openat2 tells
  // them apart differently).
  if (errno == ENOENT && !create) return std::unexpected(ENOENT);
  return walk_beneath(base, relative, create);
}

std::expected<UniqueFd, int> open_dir_beneath(const std::filesystem::path& base,
                                              const std::filesystem::path& relative, bool create) {
  auto current = open_base(base);
  if (!current) return current;
  return open_dir_beneath(current->get(), relative, create);
}

std::expected<UniqueFd, int> open_file_beneath(int base, const std::filesystem::path& relative, int flags) {
  const std::filesystem::path name = relative.filename();
  if (name.empty() || name == "." || name == "..") return std::unexpected(EINVAL);
  auto text = beneath_text(relative);
  if (!text) return std::unexpected(text.error());
  flags |= O_NOFOLLOW | O_CLOEXEC;
  const int fd = open_resolved(base, *text, flags);
  if (fd >= 0) return UniqueFd(fd);
  if (errno == ENOENT) return std::unexpected(ENOENT);
  auto folder = walk_beneath(base, relative.parent_path(), false);
  if (!folder) return folder;
  UniqueFd file(::openat(folder->get(), name.c_str(), flags));
  if (!file) return std::unexpected(errno);
  return file;
}

namespace {

// Whether `text` is a relative path the kernel resolves as the parts of a
// std::filesystem::path would be joined: no empty, "." or ".." part.
bool in_kernel_form(std::string_view text) {
  if (text.empty()) return false;
  size_t start = 0;
  for (;;) {
    const size_t slash = text.find('/', start);
    const std::string_view part = text.substr(start, slash == std::string_view::npos ? text.npos : slash - start);
    if (part.empty() || part == "." || part == "..") return false;
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

}  // namespace

std::expected<UniqueFd, int> open_file_beneath_text(int base, const std::string& relative, int flags) {
  if (in_kernel_form(relative)) {
    const int fd = open_resolved(base, relative, flags | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0) return UniqueFd(fd);
    if (errno == ENOENT) return std::unexpected(ENOENT);
  }
  return open_file_beneath(base, std::filesystem::path(relative), flags);
}

bool use_own_descriptor_table() {
#if defined(__SANITIZE_THREAD__)
  return false;
#else
  // Only the descriptors below 3 are copied into the new table.
  return ::close_range(3, ~0U, CLOSE_RANGE_UNSHARE) == 0;
#endif
}

namespace {

// Folders opened while the removal of a large tree is split up, and the
// folders below them that are handed out to the threads.
struct TreeSplit {
  std::vector<UniqueFd> folders;
  std::vector<std::pair<size_t, std::string>> parts;  // index into `folders`, entry name
};

// Lists the folder folders[index]: files and links are unlinked at once,
// folders become parts. Answers 0 or the first errno.
int split_folder(TreeSplit& split, size_t index) {
  std::vector<std::string> names;
  std::vector<unsigned char> types;
  if (const int error = list_entries(split.folders[index].get(), names, types); error != 0) return error;
  for (size_t i = 0; i < names.size(); ++i) {
    if (types[i] == DT_DIR || types[i] == DT_UNKNOWN) {
      split.parts.emplace_back(index, std::move(names[i]));
    } else if (::unlinkat(split.folders[index].get(), names[i].c_str(), 0) != 0 && errno != ENOENT) {
      return errno;
    }
  }
  return 0;
}

// Removes everything in the folder open at `dir` (kept open) on up to
// `threads` threads. Unlinking is bound by the file system's work per
// entry, not by the disk: one thread left most of that time idle in the
// kernel. The top folders are opened down a few levels until there are
// enough folders below them to share out; each thread then removes whole
// folders, and what is left (the opened folders, now empty) is removed on
// this thread.
int remove_entries_spread(int dir, unsigned threads) {
  constexpr size_t kLevels = 3;
  const size_t wanted = size_t{threads} * 4;
  TreeSplit split;
  const int fd = ::fcntl(dir, F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return errno;
  split.folders.emplace_back(fd);
  if (const int error = split_folder(split, 0); error != 0) return error;
  for (size_t level = 1; level < kLevels && !split.parts.empty() && split.parts.size() < wanted; ++level) {
    auto parts = std::move(split.parts);
    split.parts.clear();
    for (auto& [parent, name] : parts) {
      auto child = open_child_dir(split.folders[parent].get(), name.c_str(), false);
      if (!child) {
        split.parts.emplace_back(parent, std::move(name));  // removed as it is below
        continue;
      }
      split.folders.push_back(std::move(*child));
      if (const int error = split_folder(split, split.folders.size() - 1); error != 0) return error;
    }
  }
  std::atomic<size_t> next{0};
  std::atomic<int> first_error{0};
  auto work = [&] {
    for (size_t i = next++; i < split.parts.size(); i = next++) {
      const auto& [parent, name] = split.parts[i];
      const int error = remove_child(split.folders[parent].get(), name.c_str());
      if (error != 0 && error != ENOENT) {
        int none = 0;
        first_error.compare_exchange_strong(none, error);
      }
    }
  };
  {
    std::vector<std::jthread> workers;
    const size_t helpers = std::min<size_t>(threads, split.parts.size()) - (split.parts.empty() ? 0 : 1);
    for (size_t i = 0; i < helpers; ++i) {
      try {
        workers.emplace_back(work);
      } catch (const std::system_error&) {
        break;  // the threads there are do the rest
      }
    }
    work();
  }
  if (first_error != 0) return first_error;
  split.folders.resize(1);
  return remove_entries(std::move(split.folders[0]));
}

}  // namespace

int remove_tree(const std::filesystem::path& path, unsigned threads) {
  std::filesystem::path target = path.lexically_normal();
  if (!target.has_filename()) target = target.parent_path();
  struct stat info {};
  if (::lstat(target.c_str(), &info) != 0) return errno;
  if (S_ISLNK(info.st_mode)) return ::unlink(target.c_str()) == 0 ? 0 : errno;
  if (!S_ISDIR(info.st_mode)) return ENOTDIR;
  std::filesystem::path parent = target.parent_path();
  if (parent.empty()) parent = ".";
  const int parent_fd = ::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (parent_fd < 0) return errno;
  UniqueFd parent_dir(parent_fd);
  const std::string name = target.filename().native();
  if (threads > 1) {
    auto folder = open_child_dir(parent_dir.get(), name.c_str(), false);
    if (folder) {
      if (const int error = remove_entries_spread(folder->get(), threads); error != 0) return error;
      return ::unlinkat(parent_dir.get(), name.c_str(), AT_REMOVEDIR) == 0 ? 0 : errno;
    }
  }
  // Replaced by a link or a file since the lstat: removed as it is.
  return remove_child(parent_dir.get(), name.c_str());
}

int make_room_beneath(const std::filesystem::path& base, const std::filesystem::path& relative,
                      Room room) {
  if (relative.is_absolute()) return EINVAL;
  std::vector<std::string> parts;
  for (const auto& part : relative) {
    const std::string& name = part.native();
    if (name.empty() || name == ".") continue;
    if (name == "..") return EINVAL;
    parts.push_back(name);
  }
  if (parts.empty()) return EINVAL;
  auto current = open_base(base);
  if (!current) return current.error() == ENOENT ? 0 : current.error();
  for (size_t i = 0; i < parts.size(); ++i) {
    const char* name = parts[i].c_str();
    const bool file = room == Room::file && i + 1 == parts.size();
    struct stat info {};
    if (::fstatat(current->get(), name, &info, AT_SYMLINK_NOFOLLOW) != 0) {
      return errno == ENOENT ? 0 : errno;
    }
    if (file ? S_ISREG(info.st_mode) : S_ISDIR(info.st_mode)) {
      if (file) return 0;
      auto next = open_child_dir(current->get(), name, false);
      if (!next) return next.error();
      *current = std::move(*next);
      continue;
    }
    const int error = remove_child(current->get(), name);
    return error == ENOENT ? 0 : error;
  }
  return 0;
}

std::expected<std::vector<std::string>, int> list_names(int dir) {
  std::vector<std::string> names;
  std::vector<unsigned char> types;
  if (const int error = list_entries(dir, names, types); error != 0) return std::unexpected(error);
  return names;
}

int write_fully(int fd, const void* data, size_t size) {
  const auto* bytes = static_cast<const char*>(data);
  while (size > 0) {
    const ssize_t n = ::write(fd, bytes, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) return EIO;
    bytes += n;
    size -= static_cast<size_t>(n);
  }
  return 0;
}

int sync_dir(const std::filesystem::path& path) {
  UniqueFd dir(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return errno;
  if (::fsync(dir.get()) != 0) return errno;
  return dir.close();
}

}  // namespace korvane
