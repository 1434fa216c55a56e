// The package kinds a program may be built as, and where a program of each
// kind is installed. Only the portable kind, a folder holding the program
// file with its .desktop file and icon, has an install folder of its own
// that the program may rewrite (the self-updater replaces the program file
// there); a build tree and a Debian package are updated by other means.
// Which kind a program is comes from its entry (platform/package_marker.h).
// Pure look-ups; any thread.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

namespace korvane::platform {

enum class PackageKind { Dev, Deb, Portable };

// "dev", "deb" or "portable".
std::string_view package_kind_name(PackageKind kind);

// The running program file (/proc/self/exe, resolved); none when the link
// cannot be read. Read it once at start-up: once an update has replaced the
// file, the link names the old, deleted one.
std::optional<std::filesystem::path> program_file();

// The install folder of a program of this kind whose program file is
// `program`: its folder for the portable kind; none for the others (and
// when the program file cannot be told).
std::optional<std::filesystem::path> install_folder(PackageKind kind,
                                                    const std::optional<std::filesystem::path>& program);

}  // namespace korvane::platform
