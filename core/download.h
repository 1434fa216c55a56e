// download_blobs: brings a list of a build's files into a destination folder
// from the service's blobs: every distinct content is downloaded once, at
// most three blobs at a time (started in ascending id order), unpacked onto
// every file that has it, transient failures are retried with doubling
// waits, the first real failure stops the other transfers, and progress in
// uncompressed bytes goes to the caller's sink. Used by the install job (into
// the staging folder) and by verify and repair (into the version folder).
// Blocks the calling thread until every blob has finished; the blobs run on
// threads of the run's own.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>

#include "core/engine.h"
#include "core/runtime.h"
#include "core/transfer.h"
#include "proto/error.h"
#include "proto/manifest.h"

namespace korvane {

// Hears the progress of a run: done and total uncompressed bytes. Calls never
// overlap (they are made under the run's progress lock).
class ProgressSink {
 public:
  virtual ~ProgressSink() = default;
  virtual void progress(uint64_t done, uint64_t total) = 0;
};

// How many blobs of one run are transferred at once.
inline constexpr size_t kParallelBlobs = 3;

// Downloads the files (paths relative to `destination`) through the work
// folder `downloads`. Answers the first error that is not CoreError::Cancelled
// (or Cancelled when only cancellations happened); success when every blob
// arrived, even if `token` was cancelled meanwhile. Partial files of blobs that
// did not finish stay for the next run. With `sync` Durability::by_caller the
// caller makes the destination's files durable once the run is over.
Status download_blobs(const Engine& engine, std::span<const FileEntry* const> files,
                      const std::filesystem::path& destination,
                      const std::filesystem::path& downloads, ProgressSink& sink,
                      const CancelToken& token, Durability sync = Durability::each_file);
Status download_blobs(const Engine& engine, std::span<const FileEntry> files,
                      const std::filesystem::path& destination,
                      const std::filesystem::path& downloads, ProgressSink& sink,
                      const CancelToken& token, Durability sync = Durability::each_file);

// One blob with its retry rule: transfer, then unpack onto its targets.
// Offline, HashMismatch and Service errors of status 500 and above are tried
// again up to `retries` times, after waits of `delay`, doubled each time; a
// damaged blob's partial file is deleted first so that it starts over (a
// small blob unpacked from memory has none). The context's folders must be
// open: download_blobs opens them for its run.
Status fetch_blob(const DownloadContext& context, const BlobFetch& blob,
                  const BlobProgress& progress);

}  // namespace korvane
