// write_atomically: the one way the program replaces a file of its own. A
// reader of the target sees the complete old or the complete new content,
// never a mix: the bytes go to a hidden temporary file in the same folder,
// are flushed to the disk and only then renamed over the target. No lock is
// taken; two writers of one target each finish whole and the later rename
// wins. Callers that must not interleave writes serialise them themselves.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string_view>

#include "proto/error.h"

namespace korvane {

// Creates the target's missing folders, writes `bytes` to
// ".{name}.{8 base64url characters}.tmp" beside it (created exclusively,
// never through a symbolic link, with `mode` before the umask: 0600 for
// secrets), flushes it, renames it onto the target and flushes the folder.
// Any failure removes the temporary file and returns CoreError::Io with the
// first error; the target then keeps its old content (or stays absent).
Status write_atomically(const std::filesystem::path& target, std::string_view bytes,
                        mode_t mode = 0644);
Status write_atomically(const std::filesystem::path& target, std::span<const uint8_t> bytes,
                        mode_t mode = 0644);

// Hands the bytes written so far to the temporary file; false on a failure
// (errno set).
using ByteSink = std::function<bool(std::string_view)>;

// The same, with the content produced piece by piece: `produce` is called
// once with a sink for the temporary file, so that a large file never has to
// be held in memory whole. When it answers false (also after a failed
// sink), nothing replaces the target: `error` (else the sink's errno) is
// answered as CoreError::Io.
Status write_atomically_with(const std::filesystem::path& target,
                             const std::function<bool(const ByteSink&)>& produce, mode_t mode = 0644,
                             const std::function<std::optional<CoreError>()>& error = {});

// A fresh temporary name for `target`, in the target's folder (drawn anew
// on every call).
std::filesystem::path temporary_path(const std::filesystem::path& target);

}  // namespace korvane
