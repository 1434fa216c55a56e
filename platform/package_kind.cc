/*
 * Names a package kind, finds the running program's file and derives from the two the folder that
 * may be rewritten, reporting a failed look-up as none.
 */
#include "platform/package_kind.h"

#include <system_error>

namespace korvane::platform {

std::string_view package_kind_name(PackageKind kind) {
  switch (kind) {
    case PackageKind::Dev: return "dev";
    case PackageKind::Deb: return "deb";
    case PackageKind::Portable: return "portable";
  }
  return "dev";
}

std::optional<std::filesystem::path> program_file() {
  std::error_code error;
  // With the error argument a failed read is reported through it instead of thrown.
  auto path = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error || path.empty() || !path.is_absolute()) return std::nullopt;
  return path;
}

std::optional<std::filesystem::path> install_folder(PackageKind kind,
                                                    const std::optional<std::filesystem::path>& program) {
  if (kind != PackageKind::Portable || !program) return std::nullopt;
  return program->parent_path();
}

}  // namespace korvane::platform
