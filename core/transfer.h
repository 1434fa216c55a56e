// Resumable transfer of one blob: its compressed bytes go from the service
// into <downloads>/<id>.part, continuing where an earlier attempt stopped,
// while the blob's progress is reported. Neither decompresses nor retries:
// the blob download decides on retries and calls this once per attempt.
// Runs on the calling thread (it blocks on the network and the disk); several
// transfers of different blobs may run at once, each owning its partial file.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/config.h"
#include "core/runtime.h"
#include "core/unpack.h"
#include "proto/error.h"

namespace korvane {

class Api;

// What every blob of one download run reads.
struct DownloadContext {
  std::filesystem::path downloads;    // the run's work folder
  std::filesystem::path destination;  // where the targets go; no link below it is followed
  RetryPolicy retry;
  std::shared_ptr<const Api> api;
  CancelToken token;  // the run's own (child) token
  Durability sync = Durability::each_file;  // who makes the placed files durable
  // The destination and the work folder, open for the whole run (made by
  // download_blobs before the first blob starts).
  const PlacementFolders* folders = nullptr;
  // The blob ids that had a partial file (or anything else by its name) in
  // the work folder when the run began, in ascending order: of every other
  // blob the run knows that it has none until one of its attempts leaves
  // one, and asks nothing.
  const std::vector<std::string>* partials = nullptr;
};

// Called with the blob's progress in uncompressed bytes (never above its size).
using BlobProgress = std::function<void(uint64_t done)>;

// What an attempt brought for the unpacking: the whole compressed stream in
// memory, or (when `bytes` is empty) the partial file.
struct Received {
  std::optional<std::vector<uint8_t>> bytes;
};

// One attempt: asks for the blob from the partial file's length (Range only
// when that is not 0); 206 appends, any other 2xx starts the file over, 416
// counts as complete. A body cut short or stalled is CoreError::Offline and
// leaves the bytes received in the partial file; a file error is
// CoreError::Io with its errno (a full disk stays a full disk); a cancelled
// token is CoreError::Cancelled. The data is flushed to the disk at the end
// unless the context leaves durability to the caller: the blob is unpacked at
// once then, and a partial file cut short by a power cut is refused by the
// unpacking's digest check and fetched again.
//
// A blob of at most kInMemoryBlobLimit bytes with nothing by its partial
// file's name is received into memory and answered there when its body
// arrives whole: no partial file is written, read back and deleted for it.
// Only when its body breaks off or the token is cancelled do the bytes
// received go to the partial file, so that the next attempt resumes from
// them; a body longer than such a blob can be goes on in the partial file.
// With `partial_absent` the caller knows that nothing is by that name (see
// DownloadContext::partials), and it is not looked for.
Result<Received> download_to_partial(const DownloadContext& context, const BlobFetch& blob,
                                     const BlobProgress& progress, bool partial_absent = false);

// The share of `size` that `position` of `expected` compressed bytes stands
// for, rounded down; the product saturates instead of overflowing.
uint64_t scaled_progress(uint64_t position, uint64_t expected, uint64_t size);

}  // namespace korvane
