/*
 * Builds the start-up configuration from the per-user folders, then lets values from an
 * environment lookup replace parts of it. config_from_env picks the service and keys first, hands
 * them to LauncherConfig::create, and swaps in custom folders only on the result, so the system
 * folders must resolve even when they end up replaced. The path helpers hold the layout of the
 * data folder and are plain joins.
 */
#include "core/config.h"

#include <fmt/format.h>

#include <cstdlib>

#include "platform/known_folders.h"
#include "proto/utf8.h"

namespace korvane {
namespace {

CoreError no_data_folder() { return CoreError::io("this system has no data folder"); }

}  // namespace

Result<LauncherConfig> LauncherConfig::create(std::string service,
                                              std::vector<std::string> publish_keys) {
  auto roaming = roaming_app_data();
  if (!roaming) return fail(no_data_folder());
  auto library = default_library_dir();
  if (!library) return fail(no_data_folder());
  LauncherConfig config;
  config.service = std::move(service);
  config.publish_keys = std::move(publish_keys);
  config.data_dir = *roaming / "korvane";
  config.library_dir = std::move(*library);
  return config;
}

std::optional<std::filesystem::path> default_library_dir() {
  auto local = local_app_data();
  if (!local) return std::nullopt;
  return *local / "korvane" / "library";
}

std::filesystem::path data_file(const std::filesystem::path& data_dir, std::string_view name) {
  // The name must be relative: joining an absolute path would drop data_dir.
  return data_dir / name;
}

std::filesystem::path cache_file(const std::filesystem::path& data_dir, std::string_view name) {
  return data_dir / "cache" / name;
}

std::filesystem::path picture_file(const std::filesystem::path& data_dir, std::string_view id) {
  return data_dir / "cache" / "pictures" / fmt::format("{}.png", id);
}

std::optional<std::string> process_env(const char* name) {
  const char* value = std::getenv(name);
  // The null test comes first because the later steps need real text. A variable set to "" gives
  // an empty string, not none.
  if (value == nullptr || !is_valid_utf8(value)) return std::nullopt;
  return std::string(value);
}

std::vector<std::string> split_publish_keys(std::string_view text) {
  std::vector<std::string> keys;
  size_t start = 0;
  // With "a,b" the pieces start at 0 and 2; the last one ends at size 3, so start becomes 4 and
  // the loop stops. Empty text takes one pass and adds nothing.
  while (start <= text.size()) {
    size_t end = text.find_first_of(", \n", start);
    if (end == std::string_view::npos) end = text.size();
    if (end > start) keys.emplace_back(text.substr(start, end - start));
    start = end + 1;
  }
  return keys;
}

Result<LauncherConfig> config_from_env(const EnvLookup& env) {
  std::string service = env("KORVANE_SERVICE").value_or(std::string(builtin_service_url));
  auto keys_text = env("KORVANE_PUBLISH_KEYS");
  // Being set is what counts: an empty text yields no keys and does not bring back the built-in
  // one.
  std::vector<std::string> keys = keys_text ? split_publish_keys(*keys_text)
                                            : std::vector<std::string>{std::string(builtin_publish_key)};
  auto config = LauncherConfig::create(std::move(service), std::move(keys));
  if (!config) return config;
  auto custom = env("KORVANE_DATA_DIR");
  if (custom && !custom->empty()) {
    std::filesystem::path root(*custom);
    config->data_dir = root / "data";
    config->library_dir = root / "library";
  }
  return config;
}

}  // namespace korvane
