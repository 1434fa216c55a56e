// The package-kind marker of a program file: the kind its build gave the
// program's target (KORVANE_PACKAGE_KIND_DEV, _DEB or _PORTABLE, from the
// CMake cache option KORVANE_PACKAGE_KIND; a test program may be given
// another). Included by a program's entry only, one file per program, so
// that the libraries it links stay free of any kind.
#pragma once

#include "platform/package_kind.h"

namespace korvane::platform {

#if defined(KORVANE_PACKAGE_KIND_PORTABLE)
inline constexpr PackageKind this_package_kind = PackageKind::Portable;
#elif defined(KORVANE_PACKAGE_KIND_DEB)
inline constexpr PackageKind this_package_kind = PackageKind::Deb;
#elif defined(KORVANE_PACKAGE_KIND_DEV)
inline constexpr PackageKind this_package_kind = PackageKind::Dev;
#else
#error "a program's target names its package kind (korvane_package_kind in CMake)"
#endif

}  // namespace korvane::platform
