// The package kind this program was built as, fixed when it is built (the
// CMake cache option KORVANE_PACKAGE_KIND: dev, deb or portable), and where
// it is installed. Only the portable kind, a folder holding the program file
// with its .desktop file and icon, has an install folder of its own that
// the program may rewrite (the self-updater replaces the program file
// there); a build tree and a Debian package are updated by other means.
// Constants and pure look-ups; any thread.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

namespace korvane::platform {

enum class PackageKind { Dev, Deb, Portable };

#if defined(KORVANE_PACKAGE_KIND_PORTABLE)
inline constexpr PackageKind this_package_kind = PackageKind::Portable;
#elif defined(KORVANE_PACKAGE_KIND_DEB)
inline constexpr PackageKind this_package_kind = PackageKind::Deb;
#else
inline constexpr PackageKind this_package_kind = PackageKind::Dev;
#endif

constexpr PackageKind package_kind() { return this_package_kind; }

// "dev", "deb" or "portable".
std::string_view package_kind_name(PackageKind kind);

// The running program file (/proc/self/exe, resolved); none when the link
// cannot be read.
std::optional<std::filesystem::path> program_file();

// The install folder of a program of this kind: the folder of the program
// file for the portable kind; none for the others (and when the program
// file cannot be told).
std::optional<std::filesystem::path> install_folder(PackageKind kind = package_kind());

}  // namespace korvane::platform
