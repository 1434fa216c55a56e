// clone_file: makes a new file with the content of another, as cheaply as the
// file system allows: a copy-on-write clone (FICLONE) where the file system
// offers one, else an in-kernel copy (copy_file_range), else plain reads and
// writes. Used to reuse an installed file for a new build. A free function
// without state; any thread.
#pragma once

#include <sys/types.h>

#include <expected>
#include <filesystem>

namespace korvane {

// How a copy was made; each method falls back to the next one.
enum class CloneMethod { Clone, CopyRange, ReadWrite };

// Creates `to` (which must not exist: O_CREAT|O_EXCL|O_NOFOLLOW, `mode`) with
// the content of `from`, opened without following a final link, flushes it to
// the disk (unless `flush` is false: the caller flushes later) and answers the
// method that made it. `first` skips the earlier methods (tests use it to
// reach every fallback). On failure the errno is answered and no file is left
// at `to`.
std::expected<CloneMethod, int> clone_file(const std::filesystem::path& from,
                                           const std::filesystem::path& to, mode_t mode = 0644,
                                           CloneMethod first = CloneMethod::Clone, bool flush = true);

}  // namespace korvane
