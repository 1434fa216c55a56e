#include "platform/safe_fs.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <fstream>

#include "platform/scratch_dir.h"

namespace korvane {
namespace {

namespace fs = std::filesystem;

void touch(const fs::path& path) { std::ofstream(path) << "content"; }

TEST(OpenDirBeneath, CreatesMissingFoldersAndOpensExistingOnes) {
  ScratchDir dir;
  auto created = open_dir_beneath(dir.path(), "a/b/c", true);
  ASSERT_TRUE(created.has_value()) << created.error();
  EXPECT_TRUE(fs::is_directory(dir / "a/b/c"));
  auto again = open_dir_beneath(dir.path(), "a/./b/c", false);
  ASSERT_TRUE(again.has_value()) << again.error();
  struct stat first {}, second {};
  ASSERT_EQ(fstat(created->get(), &first), 0);
  ASSERT_EQ(fstat(again->get(), &second), 0);
  EXPECT_EQ(first.st_ino, second.st_ino);
  EXPECT_EQ(open_dir_beneath(dir.path(), "x/y", false).error(), ENOENT);
  EXPECT_FALSE(fs::exists(dir / "x"));
}

TEST(OpenDirBeneath, NeverPassesThroughALinkOrAFile) {
  ScratchDir dir;
  ScratchDir outside;
  fs::create_directory(dir / "game");
  fs::create_directory_symlink(outside.path(), dir / "game/staging");
  touch(dir / "game/file");
  struct Case {
    const char* relative;
    int error;
  };
  // Linux answers ENOTDIR for a link opened as a folder without following.
  for (const Case& c : {Case{"game/staging/1.0", ENOTDIR}, Case{"game/staging", ENOTDIR},
                        Case{"game/file/x", ENOTDIR}, Case{"game/../game", EINVAL},
                        Case{"/tmp", EINVAL}}) {
    auto opened = open_dir_beneath(dir.path(), c.relative, true);
    ASSERT_FALSE(opened.has_value()) << c.relative;
    EXPECT_EQ(opened.error(), c.error) << c.relative;
  }
  EXPECT_TRUE(fs::is_empty(outside.path()));
}

TEST(RemoveTree, RemovesEverythingBelowWithoutFollowingLinks) {
  ScratchDir dir;
  ScratchDir outside;
  touch(outside / "keep");
  fs::create_directories(dir / "tree/a/b/c");
  for (int i = 0; i < 300; ++i) touch(dir / ("tree/a/f" + std::to_string(i)));
  touch(dir / "tree/a/b/c/deep");
  fs::create_directory_symlink(outside.path(), dir / "tree/a/b/to-outside");
  fs::create_symlink(outside / "keep", dir / "tree/file-link");
  fs::create_symlink(dir / "nowhere", dir / "tree/dangling");
  EXPECT_EQ(remove_tree(dir / "tree"), 0);
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "tree")));
  EXPECT_TRUE(fs::exists(outside / "keep"));
}

TEST(RemoveTree, ALinkAsTheTargetIsRemovedAsALink) {
  ScratchDir dir;
  ScratchDir outside;
  touch(outside / "keep");
  fs::create_directory_symlink(outside.path(), dir / "staging");
  EXPECT_EQ(remove_tree(dir / "staging/"), 0);
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "staging")));
  EXPECT_TRUE(fs::exists(outside / "keep"));
}

TEST(RemoveTree, AMissingPathOrAPlainFileIsReportedAndLeft) {
  ScratchDir dir;
  touch(dir / "plain");
  EXPECT_EQ(remove_tree(dir / "missing"), ENOENT);
  EXPECT_EQ(remove_tree(dir / "plain"), ENOTDIR);
  EXPECT_TRUE(fs::exists(dir / "plain"));
}

TEST(RemoveFolderLinkBeneath, RemovesOnlyALinkInAFoldersPlace) {
  ScratchDir dir;
  ScratchDir outside;
  touch(outside / "keep");
  fs::create_directories(dir / "v/a");
  touch(dir / "v/plain");
  struct Case {
    const char* relative;
    int error;
    bool link_removed;
  };
  for (const Case& c : {Case{"a/linked/deeper", 0, true}, Case{"a/linked", 0, true},
                        Case{"a", 0, false}, Case{"a/missing/x", 0, false},
                        Case{"plain/x", 0, false}, Case{"a/../a/linked", EINVAL, false}}) {
    if (!fs::exists(fs::symlink_status(dir / "v/a/linked"))) {
      fs::create_directory_symlink(outside.path(), dir / "v/a/linked");
    }
    EXPECT_EQ(remove_folder_link_beneath(dir / "v", c.relative), c.error) << c.relative;
    EXPECT_NE(fs::exists(fs::symlink_status(dir / "v/a/linked")), c.link_removed) << c.relative;
    EXPECT_TRUE(fs::is_directory(dir / "v/a")) << c.relative;
    EXPECT_TRUE(fs::is_regular_file(dir / "v/plain")) << c.relative;
    EXPECT_TRUE(fs::exists(outside / "keep")) << c.relative;
  }
  EXPECT_EQ(remove_folder_link_beneath(dir / "missing", "a/b"), 0);
}

TEST(SyncDir, FlushesAFolderAndReportsAMissingOne) {
  ScratchDir dir;
  EXPECT_EQ(sync_dir(dir.path()), 0);
  EXPECT_EQ(sync_dir(dir / "missing"), ENOENT);
}

}  // namespace
}  // namespace korvane
