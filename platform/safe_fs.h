// File-system operations that never follow a symbolic link below a trusted
// folder: the engine owns the install folders, and a link planted inside one
// must not steer a write or a removal to a place outside it. Thin wrappers
// over openat/mkdirat/unlinkat/renameat answering errno values; free functions
// without state, any thread. UniqueFd owns one descriptor (moved, never
// copied).
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <vector>

namespace korvane {

class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void reset();
  // Closes now and answers 0 or the errno of close (a late write error).
  int close();

 private:
  int fd_ = -1;
};

// Opens the folder `base` as given (links in it followed: it is trusted),
// then the folder `relative` below it without passing through a link,
// creating the missing folders (mode 0755 before the umask) when `create` is
// set. A link or a file in place of a folder answers ELOOP or ENOTDIR; ".."
// in `relative` or an absolute `relative` answers EINVAL.
//
// Where the kernel resolves a path beneath a folder by itself (openat2 with
// RESOLVE_BENEATH and RESOLVE_NO_SYMLINKS, Linux 5.6 on) that is one call;
// otherwise (an older kernel, a seccomp filter refusing the call) and
// whenever that call fails but for a folder that is simply missing, every
// component is opened in turn with O_NOFOLLOW, which gives the answers
// above whichever way the first attempt went.
std::expected<UniqueFd, int> open_dir_beneath(const std::filesystem::path& base,
                                              const std::filesystem::path& relative, bool create);

// The same below the folder open at `base`, which the caller keeps open for
// many files instead of opening it again for each.
std::expected<UniqueFd, int> open_dir_beneath(int base, const std::filesystem::path& relative, bool create);

// Opens the file `relative` below the folder open at `base` with `flags`
// (O_NOFOLLOW and O_CLOEXEC added; no O_CREAT), without passing through a
// link on the way or in the file's place: a link answers ELOOP in the
// file's place and ENOTDIR on the way, a file on the way ENOTDIR; ".." in
// `relative`, an absolute one or one without a file name EINVAL. Resolved in
// one call where the kernel can, as open_dir_beneath.
std::expected<UniqueFd, int> open_file_beneath(int base, const std::filesystem::path& relative, int flags);

// The same for a path given as text, as a build's manifest lists it. A text
// already in the kernel's form (parts joined by single "/", none of them
// "." or "..", not absolute) goes to the kernel as it is, without being
// split into parts first (for builds of many small files that work showed);
// any other text, and any refusal but a missing file, takes the way above,
// so the answers are the same.
std::expected<UniqueFd, int> open_file_beneath_text(int base, const std::string& relative, int flags);

// Gives the calling thread a descriptor table of its own, holding only the
// standard streams, for threads that open and close many files: threads of
// one process share one table, and every open and close takes its lock,
// on which eight threads checking small files spent more time than on
// the files. The thread then sees no descriptor that the rest of the
// program opens, nor they its, and holds no reference to theirs; it must
// not hand a descriptor to another thread. Answers false, changing
// nothing, where the kernel refuses (before Linux 5.9) or where a tool
// that follows descriptors by number across threads watches the program
// (ThreadSanitizer).
bool use_own_descriptor_table();

// Makes room for a folder or a plain file at `relative` below `base`, never
// following a link: what stands in place of one of its folders and is not a
// folder (a link, a file), or stands at the place of the file and is not a
// plain file (a folder with everything below it, a link, a pipe), is removed,
// so that a real folder or file can be made there; what a link points to is
// not touched. Folders and a plain file where they belong stay. Answers 0
// also when nothing is in the way (a missing `base` or component), or the
// errno of a failure; an empty, absolute or ".."-holding `relative` answers
// EINVAL.
enum class Room { folder, file };
int make_room_beneath(const std::filesystem::path& base, const std::filesystem::path& relative,
                      Room room);

// Removes `path` with everything below it, never following a link: a link,
// wherever it is met (`path` itself included), is removed as a link. Answers
// 0, ENOENT when `path` does not exist, ENOTDIR when it is neither a folder nor
// a link (it then stays), or the first other errno (what was removed before
// stays removed). A large tree is removed on up to `threads` threads.
inline constexpr unsigned kRemoveThreads = 8;
int remove_tree(const std::filesystem::path& path, unsigned threads = kRemoveThreads);

// The names of the entries of the folder open at `dir` (but "." and ".."),
// or the errno of the listing.
std::expected<std::vector<std::string>, int> list_names(int dir);

// Writes all `size` bytes (retrying short writes and EINTR); answers 0 or the
// errno (EIO for a write that accepts nothing).
int write_fully(int fd, const void* data, size_t size);

// Flushes a folder's entries (a rename or a new file in it) to the disk.
int sync_dir(const std::filesystem::path& path);

}  // namespace korvane
