#include "core/download.h"

#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include "core/install_dir.h"
#include "platform/safe_fs.h"

namespace korvane {
namespace {

bool retryable(const CoreError& error) {
  if (error.is<CoreError::Offline>() || error.is<CoreError::HashMismatch>()) return true;
  const auto* service = error.as<CoreError::Service>();
  return service != nullptr && service->status >= 500;
}

Duration doubled(Duration wait) {
  return wait > Duration::max() / 2 ? Duration::max() : wait * 2;
}

}  // namespace

Status fetch_blob(const DownloadContext& context, const BlobFetch& blob,
                  const BlobProgress& progress) {
  const std::filesystem::path partial = partial_path(context.downloads, blob.id);
  // Whether the run knows that nothing is by the partial file's name: true
  // when there was nothing when the run began, until an attempt may have
  // left a partial file.
  bool partial_absent = context.partials != nullptr &&
                        !std::binary_search(context.partials->begin(), context.partials->end(), blob.id);
  Duration wait = context.retry.delay;
  for (uint32_t attempt = 0;; ++attempt) {
    auto received = download_to_partial(context, blob, progress, partial_absent);
    Status result;
    if (!received) {
      result = std::unexpected(std::move(received.error()));
    } else if (received->bytes) {
      result = unpack_bytes_to_targets(*context.folders, *received->bytes, blob, context.sync);
    } else {
      result = unpack_to_targets(*context.folders, partial, blob, context.sync);
    }
    if (result) {
      progress(blob.size);
      return {};
    }
    const bool from_memory = received && received->bytes;
    if (!from_memory) partial_absent = false;
    if (result.error().is<CoreError::HashMismatch>()) {
      // The next attempt starts from byte 0. A blob unpacked from memory
      // left no partial file to delete.
      if (!from_memory && ::unlink(partial.c_str()) != 0) return fail_errno();
      partial_absent = context.partials != nullptr;
    }
    if (!retryable(result.error()) || attempt == context.retry.retries) return result;
    if (!sleep_for(wait, context.token)) return fail(CoreError::Cancelled{});
    wait = doubled(wait);
  }
}

Status download_blobs(const Engine& engine, std::span<const FileEntry* const> files,
                      const std::filesystem::path& destination,
                      const std::filesystem::path& downloads, ProgressSink& sink,
                      const CancelToken& token, Durability sync) {
  // The blobs are the runs of equal digests in the list sorted by digest;
  // the stable sort keeps each blob's targets in list order, and its first
  // file gives its size. A blob's full target paths are made only while it
  // runs: for a build of 100,000 small files a map of every blob with its
  // paths held more memory than the manifest itself.
  std::vector<const FileEntry*> sorted(files.begin(), files.end());
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const FileEntry* a, const FileEntry* b) { return a->sha256 < b->sha256; });
  std::vector<size_t> starts;  // index in `sorted` of each blob's first file
  uint64_t total = 0;
  for (size_t i = 0; i < sorted.size(); ++i) {
    if (i == 0 || sorted[i]->sha256 != sorted[i - 1]->sha256) {
      starts.push_back(i);
      total += sorted[i]->size;
    }
  }
  starts.push_back(sorted.size());
  const size_t blob_count = starts.size() - 1;
  auto make_blob = [&](size_t index) {
    BlobFetch blob;
    const FileEntry& first = *sorted[starts[index]];
    blob.id = first.sha256;
    blob.size = first.size;
    for (size_t i = starts[index]; i < starts[index + 1]; ++i) {
      blob.targets.push_back(BlobTarget{destination / sorted[i]->path, sorted[i]->exec});
    }
    return blob;
  };

  std::mutex progress_lock;
  uint64_t done_sum = 0;
  sink.progress(0, total);
  if (blob_count == 0) return {};

  // The destination and the work folder are made and opened once for the
  // whole run, and the work folder listed once: for a build of many small
  // files, opening them again and asking after each blob's partial file
  // were most of the system calls per file.
  auto folders = PlacementFolders::open(destination, downloads, true);
  if (!folders) return std::unexpected(folders.error());
  auto names = list_names(folders->work_dir.get());
  if (!names) return fail(CoreError::os(names.error()));
  std::vector<std::string> partials;
  for (std::string& name : *names) {
    if (name.ends_with(".part")) partials.push_back(name.substr(0, name.size() - 5));
  }
  std::sort(partials.begin(), partials.end());

  const CancelToken run_token = token.child();
  const DownloadContext context{downloads, destination, engine.blob_retry, engine.api, run_token,
                                sync,      &*folders,   &partials};
  std::mutex error_lock;
  std::optional<CoreError> first_error;
  std::mutex start_lock;
  size_t next = 0;

  auto worker = [&] {
    for (;;) {
      size_t index = 0;
      {
        // Blobs start one after another in ascending id order.
        std::lock_guard lock(start_lock);
        if (next == blob_count) return;
        index = next++;
      }
      const BlobFetch blob = make_blob(index);
      // This blob's last report, kept by its worker while it runs (it is
      // reported by no one else): the sum of every blob's count is kept as
      // a running total, since summing afresh on each report cost O(blobs)
      // per body chunk. The wrap-around arithmetic gives the same value.
      uint64_t reported = 0;
      const BlobProgress report = [&](uint64_t done) {
        std::lock_guard lock(progress_lock);
        done_sum += done - reported;
        reported = done;
        sink.progress(done_sum, total);
      };
      Status result = fetch_blob(context, blob, report);
      if (!result) {
        run_token.cancel();
        std::lock_guard lock(error_lock);
        if (!first_error || first_error->is<CoreError::Cancelled>()) {
          first_error = std::move(result.error());
        }
      }
    }
  };
  {
    std::vector<std::jthread> workers;
    for (size_t i = 0; i < std::min(kParallelBlobs, blob_count); ++i) {
      try {
        workers.emplace_back(worker);
      } catch (const std::system_error& e) {
        // Fewer threads only slow the run down; none at all is a failure.
        if (workers.empty()) return fail(CoreError::io(e.what(), e.code().value()));
        break;
      }
    }
  }
  if (first_error) return fail(std::move(*first_error));
  return {};
}

Status download_blobs(const Engine& engine, std::span<const FileEntry> files,
                      const std::filesystem::path& destination,
                      const std::filesystem::path& downloads, ProgressSink& sink,
                      const CancelToken& token, Durability sync) {
  std::vector<const FileEntry*> pointers;
  pointers.reserve(files.size());
  for (const FileEntry& file : files) pointers.push_back(&file);
  return download_blobs(engine, pointers, destination, downloads, sink, token, sync);
}

}  // namespace korvane
