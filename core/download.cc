#include "core/download.h"

#include <unistd.h>

#include <map>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <vector>

#include "core/install_dir.h"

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
  if (auto made = make_work_dir(context.downloads); !made) return made;
  const std::filesystem::path partial = partial_path(context.downloads, blob.id);
  Duration wait = context.retry.delay;
  for (uint32_t attempt = 0;; ++attempt) {
    Status result = download_to_partial(context, blob, progress);
    if (result) result = unpack_to_targets(context.downloads, partial, blob, context.destination,
                                            context.sync);
    if (result) {
      progress(blob.size);
      return {};
    }
    if (result.error().is<CoreError::HashMismatch>() && ::unlink(partial.c_str()) != 0) {
      return fail_errno();
    }
    if (!retryable(result.error()) || attempt == context.retry.retries) return result;
    if (!sleep_for(wait, context.token)) return fail(CoreError::Cancelled{});
    wait = doubled(wait);
  }
}

Status download_blobs(const Engine& engine, std::span<const FileEntry* const> files,
                      const std::filesystem::path& destination,
                      const std::filesystem::path& downloads, ProgressSink& sink,
                      const CancelToken& token, FolderSync sync) {
  std::map<std::string, BlobFetch> by_id;
  for (const FileEntry* file : files) {
    auto [it, inserted] = by_id.try_emplace(file->sha256);
    if (inserted) {
      it->second.id = file->sha256;
      it->second.size = file->size;
    }
    it->second.targets.push_back(BlobTarget{destination / file->path, file->exec});
  }
  std::vector<const BlobFetch*> blobs;
  uint64_t total = 0;
  for (const auto& [id, blob] : by_id) {
    blobs.push_back(&blob);
    total += blob.size;
  }

  std::mutex progress_lock;
  std::unordered_map<std::string, uint64_t> done_by_blob;
  uint64_t done_sum = 0;
  sink.progress(0, total);

  const CancelToken run_token = token.child();
  const DownloadContext context{downloads, destination, engine.blob_retry, engine.api, run_token,
                                sync};
  std::mutex error_lock;
  std::optional<CoreError> first_error;
  std::mutex start_lock;
  size_t next = 0;

  auto worker = [&] {
    for (;;) {
      const BlobFetch* blob = nullptr;
      {
        // Blobs start one after another in ascending id order.
        std::lock_guard lock(start_lock);
        if (next == blobs.size()) return;
        blob = blobs[next++];
      }
      const BlobProgress report = [&, id = blob->id](uint64_t done) {
        std::lock_guard lock(progress_lock);
        // The sum of every blob's count, kept as a running total: summing
        // the map on each report cost O(blobs) per body chunk, seconds in
        // all for a build of 20,000 small files. The wrap-around arithmetic
        // gives the same value as summing afresh.
        uint64_t& entry = done_by_blob[id];
        done_sum += done - entry;
        entry = done;
        sink.progress(done_sum, total);
      };
      Status result = fetch_blob(context, *blob, report);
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
    for (size_t i = 0; i < std::min(kParallelBlobs, blobs.size()); ++i) {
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
                      const CancelToken& token, FolderSync sync) {
  std::vector<const FileEntry*> pointers;
  pointers.reserve(files.size());
  for (const FileEntry& file : files) pointers.push_back(&file);
  return download_blobs(engine, pointers, destination, downloads, sink, token, sync);
}

}  // namespace korvane
