/*
 * Checks the system's free-space answer on a real scratch folder, where the figure can move
 * between calls, so successful answers are held to bounds or closeness, while errors and the fixed
 * source are compared exactly.
 */
#include "platform/disk_space.h"

#include <gtest/gtest.h>
#include <sys/statvfs.h>

#include <cerrno>
#include <fstream>

#include "platform/scratch_dir.h"

namespace korvane {
namespace {

TEST(SystemDiskSpace, AnswersTheVolumesFreeBytesForUsers) {
  ScratchDir dir;
  const auto free = SystemDiskSpace().available(dir.path());
  ASSERT_TRUE(free.has_value()) << free.error();
  struct statvfs info {};
  ASSERT_EQ(statvfs(dir.path().c_str(), &info), 0);
  EXPECT_GT(*free, 0u);
  // Bounded by the volume's total size, since its free count may have changed between the two
  // calls.
  EXPECT_LE(*free, uint64_t{info.f_blocks} * info.f_frsize);
}

TEST(SystemDiskSpace, MissingPathIsAnsweredForItsNearestExistingFolder) {
  ScratchDir dir;
  // Three levels are missing: staging, game and library each fail with ENOENT before the scratch
  // folder answers.
  const auto missing = SystemDiskSpace().available(dir / "library/game/staging");
  ASSERT_TRUE(missing.has_value()) << missing.error();
  const auto existing = SystemDiskSpace().available(dir.path());
  ASSERT_TRUE(existing.has_value());
  // Other tests write to the same volume meanwhile: only the order of size.
  EXPECT_NEAR(static_cast<double>(*missing), static_cast<double>(*existing), 1e9);
}

TEST(SystemDiskSpace, OtherFailuresAreAnswered) {
  ScratchDir dir;
  std::ofstream(dir / "file") << "x";
  // A plain file as parent gives ENOTDIR, not ENOENT, so the lookup stops without climbing to the
  // scratch folder, which would have answered.
  const auto through_file = SystemDiskSpace().available(dir / "file/below");
  ASSERT_FALSE(through_file.has_value());
  EXPECT_EQ(through_file.error(), ENOTDIR);
}

TEST(FixedDiskSpace, AnswersItsFigureOrItsError) {
  EXPECT_EQ(FixedDiskSpace(1099).available("/anything"), 1099u);
  EXPECT_EQ(FixedDiskSpace::failing(EACCES).available("/anything"), std::unexpected(EACCES));
}

}  // namespace
}  // namespace korvane
