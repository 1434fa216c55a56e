// Per-user folders where the launcher keeps its data and its default game
// library: the roaming application-data folder ($XDG_CONFIG_HOME, else
// $HOME/.config) and the local one ($XDG_DATA_HOME, else $HOME/.local/share).
// A value counts only when it is an absolute path; a relative or empty one is
// skipped, as the XDG rules ask. Free functions that read the environment on
// every call; any thread (as long as nobody changes the environment meanwhile).
#pragma once

#include <filesystem>
#include <optional>

namespace korvane {

// The roaming application-data folder, or none when neither $XDG_CONFIG_HOME
// nor $HOME gives an absolute path.
std::optional<std::filesystem::path> roaming_app_data();

// The local application-data folder, or none when neither $XDG_DATA_HOME nor
// $HOME gives an absolute path.
std::optional<std::filesystem::path> local_app_data();

}  // namespace korvane
