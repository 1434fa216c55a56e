/*
 * Compares the look-ups with a path the test reads from the same link by a direct system call.
 */
#include "platform/package_kind.h"

#include <gtest/gtest.h>
#include <unistd.h>

namespace korvane::platform {
namespace {

TEST(PackageKind, OnlyThePortableKindHasAnInstallFolder) {
  // The test program is this process's program file.
  char buffer[4096] = {};
  // One byte is held back, and the returned length marks the end, since readlink adds no
  // terminator. A failure returns -1, which must be caught before the cast to size_t.
  const ssize_t length = ::readlink("/proc/self/exe", buffer, sizeof buffer - 1);
  ASSERT_GT(length, 0);
  const std::filesystem::path self(std::string(buffer, static_cast<size_t>(length)));
  EXPECT_EQ(program_file(), self);
  EXPECT_EQ(install_folder(PackageKind::Portable, self), self.parent_path());
  EXPECT_EQ(install_folder(PackageKind::Portable, std::nullopt), std::nullopt);
  EXPECT_EQ(install_folder(PackageKind::Dev, self), std::nullopt);
  EXPECT_EQ(install_folder(PackageKind::Deb, self), std::nullopt);
}

}  // namespace
}  // namespace korvane::platform
