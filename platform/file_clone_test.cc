/*
 * Runs one set of expectations against clone_file three times, with the parameter naming the first
 * method it may try, so that each fallback is reached even where the file system could clone. Each
 * test works in its own ScratchDir. Together they cover the content and mode of a copy, an
 * existing target that must survive, and failures that must leave nothing behind.
 */
#include "platform/file_clone.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <fstream>
#include <sstream>
#include <string>

#include "platform/scratch_dir.h"

namespace korvane {
namespace {

class CloneFile : public ::testing::TestWithParam<CloneMethod> {
 protected:
  ScratchDir dir;
};

TEST_P(CloneFile, CopiesContentOfEverySizeWithTheGivenMode) {
  // Sizes around the plain copy's buffer of 256 KiB.
  for (const size_t size : {size_t{0}, size_t{1}, size_t{262144}, size_t{262145}, size_t{3} << 20}) {
    std::string content(size, '\0');
    // Neighbouring bytes differ (byte 0 is 0, byte 1 is 989 mod 256 = 221), so a shifted or
    // zero-filled copy fails the comparison.
    for (size_t i = 0; i < size; ++i) content[i] = static_cast<char>((i * 7919) >> 3);
    const auto from = dir / ("from" + std::to_string(size));
    const auto to = dir / ("to" + std::to_string(size));
    write_file_text(from, content);
    const auto method = clone_file(from, to, 0755, GetParam());
    ASSERT_TRUE(method.has_value()) << method.error();
    // A later method may stand in for an earlier one, never the reverse.
    EXPECT_GE(static_cast<int>(*method), static_cast<int>(GetParam()));
    EXPECT_EQ(read_file_text(to), content) << size;
    struct stat info {};
    ASSERT_EQ(::stat(to.c_str(), &info), 0);
    // The group and other write bits are left out of the comparison on both sides; the remaining
    // bits must match 0755.
    EXPECT_EQ(info.st_mode & 0777 & ~0022u, 0755u & ~0022u);
  }
}

TEST_P(CloneFile, RefusesAnExistingTargetAndLeavesIt) {
  write_file_text(dir / "from", "new");
  write_file_text(dir / "to", "old");
  EXPECT_EQ(clone_file(dir / "from", dir / "to", 0644, GetParam()), std::unexpected(EEXIST));
  EXPECT_EQ(read_file_text(dir / "to"), "old");
}

TEST_P(CloneFile, NeitherFollowsLinksNorLeavesATargetOnFailure) {
  write_file_text(dir / "real", "secret");
  std::filesystem::create_symlink(dir / "real", dir / "link");
  std::filesystem::create_directory(dir / "folder");
  std::filesystem::create_symlink(dir / "elsewhere", dir / "target-link");
  // Opening a FIFO that has no writer can block, so the EINVAL expected below also shows that
  // clone_file does not wait on one.
  ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0600), 0);
  struct Case {
    const char* from;
    const char* to;
    int error;
  };
  for (const Case& c : {Case{"missing", "to1", ENOENT}, Case{"link", "to2", ELOOP},
                        Case{"folder", "to3", EISDIR}, Case{"pipe", "to4", EINVAL},
                        Case{"real", "target-link", EEXIST}}) {
    EXPECT_EQ(clone_file(dir / c.from, dir / c.to, 0644, GetParam()), std::unexpected(c.error))
        << c.from;
    if (std::string(c.to) != "target-link") {
      EXPECT_FALSE(std::filesystem::exists(dir / c.to));
    }
  }
  // The target link dangles: following it would have created this file instead of answering
  // EEXIST.
  EXPECT_FALSE(std::filesystem::exists(dir / "elsewhere"));
}

INSTANTIATE_TEST_SUITE_P(EveryMethod, CloneFile,
                         ::testing::Values(CloneMethod::Clone, CloneMethod::CopyRange,
                                           CloneMethod::ReadWrite),
                         [](const auto& info) {
                           // ReadWrite leaves the switch and is answered after it, so the function
                           // returns a name on every path.
                           switch (info.param) {
                             case CloneMethod::Clone: return std::string("Clone");
                             case CloneMethod::CopyRange: return std::string("CopyRange");
                             case CloneMethod::ReadWrite: break;
                           }
                           return std::string("ReadWrite");
                         });

}  // namespace
}  // namespace korvane
