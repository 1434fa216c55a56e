// The JSON file convention: a record is stored pretty-printed with a final
// line feed and replaced atomically (write_atomically), and read back with
// a missing file, or a missing folder on its path, reading as none. Both may
// run on any thread and hold no lock; a reader sees one complete version of
// a file that writers replace.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "proto/atomic_file.h"
#include "proto/error.h"
#include "proto/json.h"

namespace korvane {

// The largest file the readers take in: far above any record the launcher
// writes, low enough that a damaged or planted file cannot exhaust memory.
inline constexpr uint64_t kMaxFileBytes = 64u << 20;

// The whole content of a file; none when it (or a folder on its path) does
// not exist; CoreError::Io for any other failure, a folder included, and
// EFBIG for more than kMaxFileBytes.
Result<std::optional<std::string>> read_file_bytes(const std::filesystem::path& path);

// Writes `value` as pretty JSON and one line feed through write_atomically
// (`mode` 0600 for files that hold secrets). A value that cannot be written
// (a path that is not valid UTF-8) writes nothing and is CoreError::Io with
// the writer's text.
template <typename T>
Status write_json_file(const std::filesystem::path& path, const T& value, mode_t mode = 0644) {
  if constexpr (!json::may_fail_write<T>()) {
    // Streamed to the file: a record holding a large build's manifest is
    // never encoded whole in memory.
    return write_atomically_with(
        path,
        [&](const ByteSink& sink) {
          json::Writer writer(true);
          writer.stream_to(sink);
          json::Codec<T>::write(writer, value);
          writer.raw("\n");
          return writer.finish();
        },
        mode);
  }
  auto text = json::write(value, true);
  if (!text) return fail(CoreError::io(text.error().text()));
  text->push_back('\n');
  return write_atomically(path, *text, mode);
}

// Reads a `T` from a JSON file: none when the file is missing; content that
// is not one JSON value of the record (only white space after it) is
// CoreError::BadFile with the path as given and the reader's text.
template <typename T>
Result<std::optional<T>> read_json_file(const std::filesystem::path& path) {
  auto bytes = read_file_bytes(path);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  if (!*bytes) return std::optional<T>{};
  auto value = json::from_json<T>(**bytes);
  if (!value) return fail(CoreError::BadFile{path, value.error().text()});
  return std::optional<T>(std::move(*value));
}

}  // namespace korvane
