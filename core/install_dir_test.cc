/*
 * Exercises the install-folder helpers, the path functions by comparing strings and the others on
 * real files. The tests that touch the disk work in scratch folders of their own, so they share
 * nothing and can run in any order. Expected files are mostly produced by the writers under test
 * and compared with what the readers or the in-place marking give back. The removal and creation
 * tests plant links, plain files and folders where another kind is expected, then check both the
 * error and what is left on disk.
 */
#include "core/install_dir.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <fstream>

#include "platform/scratch_dir.h"

namespace korvane {
namespace {

namespace fs = std::filesystem;

// Makes a small file along with its missing parent folders. The stream is a temporary, so the file
// is closed and its content written out when the statement ends.
void touch(const fs::path& path) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << "content";
}

TEST(InstallLayout, VersionsAreEscapedLetterByLetter) {
  struct Case {
    const char* version;
    const char* escaped;
  };
  // "ZAz" has two capitals in a row and a lower-case letter that must stay bare. The case with
  // bytes above 127 shows that only ASCII capitals are changed.
  for (const Case& c : {Case{"1.0.0", "1.0.0"}, Case{"2.0-RC1", "2.0-^r^c1"}, Case{"Beta", "^beta"},
                        Case{"ZAz", "^z^az"}, Case{"\xc3\x89t\xc3\xa9", "\xc3\x89t\xc3\xa9"},
                        Case{"", ""}}) {
    EXPECT_EQ(escape_version(c.version), c.escaped) << c.version;
  }
}

TEST(InstallLayout, FoldersOfAnInstall) {
  const fs::path install = "/library/game";
  EXPECT_EQ(version_dir(install, "2.0-RC1"), "/library/game/versions/2.0-^r^c1");
  EXPECT_EQ(staging_dir(install, "2.0-RC1"), "/library/game/staging/2.0-^r^c1");
  const std::string id(64, 'a');
  EXPECT_EQ(partial_path(install / "downloads", id), "/library/game/downloads/" + id + ".part");
}

TEST(InstallLayout, ReservedNamesGetAnUnderscore) {
  EXPECT_EQ(install_dir("/library", "aux"), "/library/aux_");
  EXPECT_EQ(install_dir("/library", "con"), "/library/con_");
  // Starts with a reserved name but is not one, so a prefix match in the check would fail here.
  EXPECT_EQ(install_dir("/library", "auxiliary"), "/library/auxiliary");
  EXPECT_EQ(install_dir("/library", "space-game"), "/library/space-game");
}

// Fixes all members but the text, so records built from the same text compare equal.
SignedManifest signed_manifest(std::string text) {
  return SignedManifest{std::move(text), "sig", "notes", 1700000000};
}

TEST(StateFiles, WhatIsWrittenReadsBackTheSame) {
  ScratchDir dir;
  const fs::path install = dir / "game";
  // The folder "game" does not exist yet, and that too reads as no record rather than as an error.
  // The first write below then has to create it.
  EXPECT_EQ(read_game_state(install).value(), std::nullopt);
  EXPECT_EQ(read_staged(install).value(), std::nullopt);
  GameState state;
  state.game = "game";
  state.version = "1.0";
  state.build = signed_manifest("{\"format\":1}");
  state.installed_at = 100;
  state.playtime = 5;
  ASSERT_TRUE(write_game_state(install, state));
  EXPECT_EQ(read_game_state(install).value(), std::optional(state));
  // Writes over an existing state.json, which the first write did not have to do.
  state.last_played = 200;
  ASSERT_TRUE(write_game_state(install, state));
  EXPECT_EQ(read_game_state(install).value(), std::optional(state));
  const Staged staged{"2.0", signed_manifest("{}"), true};
  ASSERT_TRUE(write_staged(install, staged));
  EXPECT_EQ(read_staged(install).value(), std::optional(staged));
}

// Marked complete piece by piece, the file is byte for byte what writing the
// complete record gives; a file in another form is read and written anew.
TEST(StateFiles, MarkingTheStagingCompleteChangesOnlyThatMember) {
  ScratchDir dir;
  // A manifest text with the very words the file ends with, escaped.
  const Staged staged{"2.0", signed_manifest("{\"complete\": false}\n\"complete\": false\n}"), false};
  // Written through write_staged into a folder of its own, this record gives the bytes that the
  // marked file must match.
  Staged complete = staged;
  complete.complete = true;
  ASSERT_TRUE(write_staged(dir / "expected", complete));
  const std::string expected = read_file_text(dir / "expected" / "staging.json");

  ASSERT_TRUE(write_staged(dir.path(), staged));
  ASSERT_TRUE(mark_staging_complete(dir.path()));
  EXPECT_EQ(read_file_text(dir / "staging.json"), expected);

  // This record is valid but stands on one line and has no newline at its end, so its tail differs
  // from the writer's and the marking takes the route through read_staged and write_staged.
  write_file_text(dir / "staging.json",
                  R"({"version":"2.0","build":{"manifest":"{}","signature":"sig","notes":"notes",)"
                  R"("published_at":1700000000},"complete":false})");
  ASSERT_TRUE(mark_staging_complete(dir.path()));
  const auto read = read_staged(dir.path());
  ASSERT_TRUE(read && *read);
  EXPECT_TRUE((*read)->complete);
  EXPECT_EQ((*read)->build.manifest, "{}");

  // Without a file the marking must fail and must not leave a new staging.json behind.
  fs::remove(dir / "staging.json");
  const auto missing = mark_staging_complete(dir.path());
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().is<CoreError::Io>()) << missing.error().display();
  EXPECT_FALSE(fs::exists(dir / "staging.json"));
}

TEST(StateFiles, ContentThatIsNotTheRecordIsABadFileWithItsPath) {
  ScratchDir dir;
  // Covers text that breaks off, a member of the wrong type (a number as the version) and a valid
  // JSON value that is no object.
  for (const char* content : {"", "{", "{\"version\": 1}", "[]"}) {
    write_file_text(dir / "staging.json", content);
    const auto staged = read_staged(dir.path());
    ASSERT_FALSE(staged) << content;
    const auto* bad = staged.error().as<CoreError::BadFile>();
    ASSERT_NE(bad, nullptr) << content;
    EXPECT_EQ(bad->path, dir / "staging.json");
  }
}

TEST(RemoveIfPresent, AbsentEntriesAreSuccess) {
  ScratchDir dir;
  EXPECT_TRUE(remove_file_if_present(dir / "missing"));
  EXPECT_TRUE(remove_dir_if_present(dir / "missing"));
  // Here the parent is missing as well, which must count as absent just the same.
  EXPECT_TRUE(remove_dir_if_present(dir / "missing/below"));
}

TEST(RemoveIfPresent, WrongKindsAreErrorsAndStay) {
  ScratchDir dir;
  touch(dir / "plain");
  fs::create_directory(dir / "folder");
  const auto dir_on_file = remove_dir_if_present(dir / "plain");
  ASSERT_FALSE(dir_on_file);
  // The exact code can be checked because opening a plain file as a folder gives ENOTDIR.
  EXPECT_EQ(dir_on_file.error().as<CoreError::Io>()->code, ENOTDIR);
  EXPECT_TRUE(fs::exists(dir / "plain"));
  const auto file_on_dir = remove_file_if_present(dir / "folder");
  ASSERT_FALSE(file_on_dir);
  // Only the kind of error is checked, since systems differ in what unlink reports for a folder:
  // Linux gives EISDIR, POSIX names EPERM.
  EXPECT_TRUE(file_on_dir.error().is<CoreError::Io>());
  EXPECT_TRUE(fs::exists(dir / "folder"));
}

TEST(RemoveIfPresent, PlantedLinksAreRemovedNotFollowed) {
  ScratchDir dir;
  ScratchDir outside;
  touch(outside / "precious/file");
  fs::create_directories(dir / "game/versions/1.0");
  // Places links in three positions: deep inside a tree to be removed, in place of the tree
  // itself, and in place of a plain file. All point into a second scratch folder, whose file has
  // to survive.
  fs::create_directory_symlink(outside / "precious", dir / "game/versions/1.0/data");
  fs::create_directory_symlink(outside / "precious", dir / "game/downloads");
  fs::create_symlink(outside / "precious/file", dir / "game/staging.json");
  EXPECT_TRUE(remove_dir_if_present(dir / "game/versions"));
  EXPECT_TRUE(remove_dir_if_present(dir / "game/downloads"));
  EXPECT_TRUE(remove_file_if_present(dir / "game/staging.json"));
  EXPECT_TRUE(fs::exists(outside / "precious/file"));
  // An iterator equal to the end iterator means the folder is empty, so the links themselves are
  // gone too.
  EXPECT_EQ(fs::directory_iterator(dir / "game"), fs::directory_iterator());
}

TEST(CreateFolders, MakesEveryMissingFolderAndNamesWhatStandsInTheWay) {
  ScratchDir dir;
  const fs::path root = dir.path();
  ASSERT_TRUE(create_folders(root / "a" / "b" / "c"));
  EXPECT_TRUE(fs::is_directory(root / "a" / "b" / "c"));
  ASSERT_TRUE(create_folders(root / "a" / "b"));  // there already
  fs::create_directory_symlink(root / "a", root / "to-a");
  ASSERT_TRUE(create_folders(root / "to-a" / "d"));  // a link to a folder is a folder
  EXPECT_TRUE(fs::is_directory(root / "a" / "d"));

  // "nowhere" is never created, so this link dangles: lstat finds it while stat fails.
  fs::create_directory_symlink(root / "nowhere", root / "dangling");
  touch(root / "file");
  struct Case {
    fs::path folder;
    std::string message;
  };
  // The obstacle is a parent in the first and third case and the last part in the second. The
  // message gives the folder asked for first, then the part where the walk stopped.
  const Case cases[] = {
      {root / "dangling" / "game",
       "cannot create the folder " + (root / "dangling" / "game").string() + ": " + (root / "dangling").string() +
           " is a link to " + (root / "nowhere").string() + ", which is no folder"},
      {root / "dangling",
       "cannot create the folder " + (root / "dangling").string() + ": " + (root / "dangling").string() +
           " is a link to " + (root / "nowhere").string() + ", which is no folder"},
      {root / "file" / "game",
       "cannot create the folder " + (root / "file" / "game").string() + ": " + (root / "file").string() +
           " is no folder"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.folder);
    auto made = create_folders(c.folder);
    ASSERT_FALSE(made);
    ASSERT_TRUE(made.error().is<CoreError::Io>());
    EXPECT_EQ(made.error().display(), c.message);
    // Creating a folder through the dangling link would have made its target.
    EXPECT_FALSE(fs::exists(root / "nowhere"));
  }
}

TEST(ClearStaging, RemovesTheThreeEntriesAndNothingElse) {
  ScratchDir dir;
  const fs::path install = dir / "game";
  touch(install / "staging.json");
  touch(install / "staging/2.0/bin/game");
  touch(install / "downloads/abc.part");
  touch(install / "state.json");
  touch(install / "versions/1.0/bin/game");
  EXPECT_TRUE(clear_staging(install));
  EXPECT_FALSE(fs::exists(install / "staging.json"));
  EXPECT_FALSE(fs::exists(install / "staging"));
  EXPECT_FALSE(fs::exists(install / "downloads"));
  EXPECT_TRUE(fs::exists(install / "state.json"));
  EXPECT_TRUE(fs::exists(install / "versions/1.0/bin/game"));
  // A second run finds the three entries gone and still succeeds, so clearing can be repeated. The
  // next line does the same for an install folder that never existed.
  EXPECT_TRUE(clear_staging(install));
  EXPECT_TRUE(clear_staging(dir / "no-such-game"));
}

TEST(ClearStaging, StopsAtTheFirstFailure) {
  ScratchDir dir;
  const fs::path install = dir / "game";
  // A folder named staging.json cannot be deleted as a file.
  fs::create_directories(install / "staging.json");
  touch(install / "staging/2.0/file");
  touch(install / "downloads/abc.part");
  const auto cleared = clear_staging(install);
  ASSERT_FALSE(cleared);
  EXPECT_TRUE(cleared.error().is<CoreError::Io>());
  // Both folders are still whole because the failed first step returns before either removal is
  // tried.
  EXPECT_TRUE(fs::exists(install / "staging/2.0/file"));
  EXPECT_TRUE(fs::exists(install / "downloads/abc.part"));
}

}  // namespace
}  // namespace korvane
