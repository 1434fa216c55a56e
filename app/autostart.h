// The login item on Linux: the XDG autostart entry
// `<config>/autostart/dev.tavrik.korvane.desktop` (config = $XDG_CONFIG_HOME,
// else $HOME/.config), whose Exec line starts this program file with
// "--minimized". Both window shells keep the login item through this file,
// so what a test sees under XDG_CONFIG_HOME is what a session manager reads.
//
// Free functions over the file system; any thread.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace korvane::app {

// The entry's path, or none when the system has no configuration folder.
std::optional<std::filesystem::path> autostart_file();

// One argument of an Exec line, quoted by the Desktop Entry rules: quoted
// when it holds a reserved character, '"', '`', '$' and '\' escaped inside
// the quotes, then written as a string value ('\' doubled, line breaks and
// tabs as escapes) with '%' doubled so that no field code is read.
std::string exec_argument(std::string_view argument);

// The entry's whole text for starting `program`.
std::string autostart_entry(const std::filesystem::path& program);

// Whether the entry exists (as a regular file); the error's text otherwise.
std::expected<bool, std::string> autostart_exists();
// Writes the entry (atomically) for `program`, the running program file.
std::expected<void, std::string> add_autostart(const std::filesystem::path& program);
// Removes the entry; an entry already gone is success.
std::expected<void, std::string> remove_autostart();

// The running program file (/proc/self/exe).
std::filesystem::path running_program();

}  // namespace korvane::app
