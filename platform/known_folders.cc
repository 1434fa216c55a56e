/*
 * Both lookups share one helper that tries the XDG variable first and then a subfolder of HOME,
 * putting each value through the same filter; whether the folder exists is not checked.
 */
#include "platform/known_folders.h"

#include <cstdlib>
#include <string_view>

namespace korvane {
namespace {

std::optional<std::filesystem::path> absolute_env(const char* name) {
  const char* value = std::getenv(name);
  // The null test comes first because the second test reads through the pointer.
  if (value == nullptr || *value == '\0') return std::nullopt;
  std::filesystem::path path(value);
  if (!path.is_absolute()) return std::nullopt;
  return path;
}

std::optional<std::filesystem::path> xdg_folder(const char* variable,
                                                std::string_view home_relative) {
  if (auto path = absolute_env(variable)) return path;
  if (auto home = absolute_env("HOME")) return *home / home_relative;
  return std::nullopt;
}

}  // namespace

std::optional<std::filesystem::path> roaming_app_data() {
  return xdg_folder("XDG_CONFIG_HOME", ".config");
}

std::optional<std::filesystem::path> local_app_data() {
  return xdg_folder("XDG_DATA_HOME", ".local/share");
}

}  // namespace korvane
