#include "core/install_dir.h"

#include <unistd.h>

#include <cerrno>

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

Result<std::optional<Staged>> read_staged(const std::filesystem::path& install) {
  return read_json_file<Staged>(install / "staging.json");
}

Status write_game_state(const std::filesystem::path& install, const GameState& state) {
  return write_json_file(install / "state.json", state);
}

Status write_staged(const std::filesystem::path& install, const Staged& staged) {
  return write_json_file(install / "staging.json", staged);
}

std::string escape_version(std::string_view version) {
  std::string escaped;
  escaped.reserve(version.size());
  for (const char c : version) {
    if (c >= 'A' && c <= 'Z') {
      escaped += '^';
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

Status remove_file_if_present(const std::filesystem::path& path) {
  if (::unlink(path.c_str()) == 0 || errno == ENOENT) return {};
  return fail_errno();
}

Status remove_dir_if_present(const std::filesystem::path& path) {
  const int error = remove_tree(path);
  if (error == 0 || error == ENOENT) return {};
  return fail(CoreError::os(error));
}

Status clear_staging(const std::filesystem::path& install) {
  if (auto removed = remove_file_if_present(install / "staging.json"); !removed) return removed;
  if (auto removed = remove_dir_if_present(install / "staging"); !removed) return removed;
  return remove_dir_if_present(install / "downloads");
}

}  // namespace korvane
