#include "core/transfer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>

#include "core/client.h"
#include "core/install_dir.h"
#include "platform/safe_fs.h"

namespace korvane {

uint64_t scaled_progress(uint64_t position, uint64_t expected, uint64_t size) {
  if (expected == 0) return 0;
  const unsigned __int128 product =
      static_cast<unsigned __int128>(std::min(position, expected)) * size;
  const unsigned __int128 limited =
      std::min<unsigned __int128>(product, std::numeric_limits<uint64_t>::max());
  return static_cast<uint64_t>(limited / expected);
}

Status download_to_partial(const DownloadContext& context, const BlobFetch& blob,
                           const BlobProgress& progress) {
  const std::filesystem::path partial = partial_path(context.downloads, blob.id);
  uint64_t offset = 0;
  if (struct stat info {}; ::lstat(partial.c_str(), &info) == 0 && S_ISREG(info.st_mode)) {
    offset = static_cast<uint64_t>(info.st_size);
  }
  if (context.token.is_cancelled()) return fail(CoreError::Cancelled{});
  if (!context.api) return fail(CoreError::Offline{"no service client"});
  auto response = context.api->blob(blob.id, offset, cancel_check(context.token));
  if (!response) {
    const auto* service = response.error().as<CoreError::Service>();
    // The range starts at or past the end: what is there is all there is, and
    // the unpacking judges it.
    if (service != nullptr && service->status == 416) return {};
    return std::unexpected(std::move(response.error()));
  }

  const bool appending = response->status() == 206;
  // O_NONBLOCK: a pipe planted as the partial file fails the open instead of
  // stalling it until a reader comes; a plain file is not affected.
  const int flags = O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK |
                    (appending ? O_APPEND : O_TRUNC);
  UniqueFd file(::open(partial.c_str(), flags, 0644));
  if (!file) return fail_errno();
  const uint64_t start = appending ? offset : 0;
  const uint64_t expected = start + response->content_length().value_or(0);
  uint64_t position = start;

  for (;;) {
    auto chunk = response->next_chunk();
    if (!chunk) return std::unexpected(std::move(chunk.error()));
    if (chunk->empty()) break;
    if (const int error = write_fully(file.get(), chunk->data(), chunk->size()); error != 0) {
      return fail(CoreError::os(error));
    }
    position += chunk->size();
    if (expected != 0) progress(scaled_progress(position, expected, blob.size));
    if (context.token.is_cancelled()) return fail(CoreError::Cancelled{});
  }
  if (context.sync == Durability::each_file && ::fsync(file.get()) != 0) return fail_errno();
  if (const int error = file.close(); error != 0) return fail(CoreError::os(error));
  return {};
}

}  // namespace korvane
