/*
 * Turns a library, a game id and a version into paths, and reads, writes and deletes what lies at
 * those paths. Records go through the shared JSON helpers, while deletion and folder creation call
 * the system directly and turn errno values into CoreError. Marking a staging complete has two
 * routes: a copy that swaps the end of the stored file, and a full read and rewrite when that end
 * is not the expected one. No state is held between calls, so the files on disk are all that one
 * call leaves for the next.
 */
#include "core/install_dir.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "platform/safe_fs.h"
#include "proto/json_file.h"
#include "proto/manifest.h"

namespace korvane {

std::filesystem::path install_dir(const std::filesystem::path& library, std::string_view game) {
  std::string name(game);
  if (is_reserved_name(name)) name += '_';
  return library / name;
}

Result<std::optional<GameState>> read_game_state(const std::filesystem::path& install) {
  return read_json_file<GameState>(install / "state.json");
}

Result<std::optional<GameStatePlay>> read_game_state_play(const std::filesystem::path& install) {
  return read_json_file<GameStatePlay>(install / "state.json");
}

Result<std::optional<Staged>> read_staged(const std::filesystem::path& install) {
  return read_json_file<Staged>(install / "staging.json");
}

Status write_game_state(const std::filesystem::path& install, const GameState& state) {
  return write_json_file(install / "state.json", state);
}

Status write_staged(const std::filesystem::path& install, const Staged& staged) {
  return write_json_file(install / "staging.json", staged);
}

namespace {

// The end of staging.json for a record with `complete` as given, from the
// writer itself: what follows the member's name.
std::string staged_tail(bool complete) {
  // An empty record is enough because `complete` is written last, so the end of the text does not
  // depend on the other members. Taking it from the writer keeps the comparison in step with the
  // writer's format. An empty result means the writer failed.
  const auto text = json::write(Staged{"", {}, complete}, true);
  if (!text) return {};
  const std::string value = complete ? "true" : "false";
  return text->substr(text->rfind(value)) + "\n";
}

}  // namespace

Status mark_staging_complete(const std::filesystem::path& install) {
  const std::filesystem::path path = install / "staging.json";
  // O_NONBLOCK keeps the open from hanging on a FIFO, and O_NOFOLLOW makes a link at this name an
  // error. A missing file also ends here, with ENOENT.
  UniqueFd file(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (!file) return fail_errno();
  struct stat info {};
  if (::fstat(file.get(), &info) != 0) return fail_errno();
  const std::string from = staged_tail(false), to = staged_tail(true);
  const auto size = static_cast<uint64_t>(info.st_size);
  std::string tail(from.size(), '\0');
  // The size test comes before pread because `size - from.size()` is unsigned and would wrap for a
  // shorter file. An empty `from` must not count as a match, as it would equal any file's end.
  const bool in_form = S_ISREG(info.st_mode) && size > from.size() && !from.empty() &&
                       ::pread(file.get(), tail.data(), tail.size(), static_cast<off_t>(size - from.size())) ==
                           static_cast<ssize_t>(tail.size()) &&
                       tail == from;
  if (!in_form) {
    auto staged = read_staged(install);
    if (!staged) return fail(std::move(staged.error()));
    // The file was there at the open above, so an empty answer means it has vanished since.
    if (!*staged) return fail(CoreError::os(ENOENT));
    (*staged)->complete = true;
    return write_staged(install, **staged);
  }
  // Set only when reading the source fails, so a refusal by the sink can be told apart from it.
  std::optional<CoreError> read_error;
  return write_atomically_with(
      path,
      [&](const ByteSink& sink) {
        std::vector<char> buffer(size_t{1} << 18);
        // Copies everything before the old tail in pieces of at most 256 KiB. `at` advances by
        // what pread returned, so short reads are fine.
        for (uint64_t at = 0, end = size - from.size(); at < end;) {
          const ssize_t n = ::pread(file.get(), buffer.data(), std::min<uint64_t>(buffer.size(), end - at),
                                    static_cast<off_t>(at));
          if (n <= 0) {
            if (n < 0 && errno == EINTR) continue;
            // Zero bytes before `end` means the file is now shorter than fstat said. errno is not
            // set then, so EIO stands in.
            read_error = CoreError::os(n < 0 ? errno : EIO);
            return false;
          }
          if (!sink(std::string_view(buffer.data(), static_cast<size_t>(n)))) return false;
          at += static_cast<uint64_t>(n);
        }
        // The new tail is one byte shorter than the old one, "true" against "false".
        return sink(to);
      },
      0644, [&] { return read_error; });
}

std::string escape_version(std::string_view version) {
  std::string escaped;
  escaped.reserve(version.size());
  for (const char c : version) {
    if (c >= 'A' && c <= 'Z') {
      escaped += '^';
      // For 'R' this gives 'R' - 'A' + 'a' = 'r', so "RC1" becomes "^r^c1". Bytes outside A-Z,
      // those of multi-byte characters included, are copied as they are.
      escaped += static_cast<char>(c - 'A' + 'a');
    } else {
      escaped += c;
    }
  }
  return escaped;
}

std::filesystem::path version_dir(const std::filesystem::path& install, std::string_view version) {
  return install / "versions" / escape_version(version);
}

std::filesystem::path staging_dir(const std::filesystem::path& install, std::string_view version) {
  return install / "staging" / escape_version(version);
}

std::filesystem::path partial_path(const std::filesystem::path& downloads,
                                   std::string_view blob_id) {
  std::string name(blob_id);
  name += ".part";
  return downloads / name;
}

Status create_folders(const std::filesystem::path& folder) {
  std::error_code error;
  std::filesystem::create_directories(folder, error);
  if (!error) return {};
  // The first part of the path that is not a folder tells why.
  const auto cannot = [&](const std::string& why) {
    return fail(CoreError::io(fmt::format("cannot create the folder {}: {}", path_text(folder), why), error.value()));
  };
  // Walks down from the top, so the first part that fails the test is the one named. With
  // "a/file/b" the walk stops at "a/file".
  std::filesystem::path at;
  for (const auto& part : folder) {
    at /= part;
    struct stat link {};
    // lstat sees a link itself, so a dangling link counts as present here and is reported as a
    // link further down.
    if (::lstat(at.c_str(), &link) != 0) {
      // The first part that is missing is the one that could not be made.
      return cannot(fmt::format("{}: {}", path_text(at), CoreError::os(error.value()).display()));
    }
    struct stat target {};
    // stat follows links, so a link to a folder passes as a folder.
    if (::stat(at.c_str(), &target) == 0 && S_ISDIR(target.st_mode)) continue;
    if (S_ISLNK(link.st_mode)) {
      std::error_code unreadable;
      const auto to = std::filesystem::read_symlink(at, unreadable);
      return cannot(fmt::format("{} is a link to {}, which is no folder", path_text(at), path_text(to)));
    }
    return cannot(fmt::format("{} is no folder", path_text(at)));
  }
  // Every part is a folder by now, so only the system's own text is left to report.
  return cannot(CoreError::os(error.value()).display());
}

Status remove_file_if_present(const std::filesystem::path& path) {
  // errno is read only after unlink has failed, so a stale value cannot matter.
  if (::unlink(path.c_str()) == 0 || errno == ENOENT) return {};
  return fail_errno();
}

Status remove_dir_if_present(const std::filesystem::path& path) {
  const int error = remove_tree(path);
  if (error == 0 || error == ENOENT) return {};
  return fail(CoreError::os(error));
}

Status clear_staging(const std::filesystem::path& install) {
  // The record goes first, so a failure further on leaves no staging.json that describes a
  // half-deleted folder.
  if (auto removed = remove_file_if_present(install / "staging.json"); !removed) return removed;
  if (auto removed = remove_dir_if_present(install / "staging"); !removed) return removed;
  return remove_dir_if_present(install / "downloads");
}

}  // namespace korvane
