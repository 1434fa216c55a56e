#include "platform/package_kind.h"

#include <gtest/gtest.h>
#include <unistd.h>

namespace korvane::platform {
namespace {

TEST(PackageKind, OnlyThePortableKindHasAnInstallFolder) {
  // The test program is this process's program file.
  char buffer[4096] = {};
  const ssize_t length = ::readlink("/proc/self/exe", buffer, sizeof buffer - 1);
  ASSERT_GT(length, 0);
  const std::filesystem::path self(std::string(buffer, static_cast<size_t>(length)));
  EXPECT_EQ(program_file(), self);
  EXPECT_EQ(install_folder(PackageKind::Portable), self.parent_path());
  EXPECT_EQ(install_folder(PackageKind::Dev), std::nullopt);
  EXPECT_EQ(install_folder(PackageKind::Deb), std::nullopt);
  // Test programs are built in the tree's own kind, dev unless asked.
  EXPECT_EQ(install_folder(), package_kind() == PackageKind::Portable
                                  ? std::optional(self.parent_path())
                                  : std::nullopt);
}

}  // namespace
}  // namespace korvane::platform
