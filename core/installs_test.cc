/*
 * Checks how install requests and settings changes act on the launcher's memory, its JSON files
 * and its events, on success and on failure. A test puts in place the catalog or installs file it
 * needs, then calls open(), then drives the launcher and compares the returned status with the
 * queue, the installs map and the files under data(). Closing and opening again shows what was
 * really stored, since the new launcher has only the files to go by. Failed writes are provoked by
 * creating a folder where the JSON file belongs.
 */
#include <gtest/gtest.h>

#include "core/launcher_fixture.h"

namespace korvane::testing {
namespace {

// Jobs never finish here: the queue is what these tests look at.
class InstallsTest : public LauncherTest {
 protected:
  void SetUp() override {
    LauncherTest::SetUp();
    // The signal is local and nothing notifies it, so the wait can end only through the token. A
    // started job therefore holds its place in the queue until it is cancelled, and the queue
    // checks don't race with the worker.
    config().job_runner = [](Launcher&, const std::string&, const CancelToken& token) -> Status {
      WakeSignal never;
      never.wait(token);
      return fail(CoreError::Cancelled{});
    };
  }
  std::filesystem::path installs_file() const { return data() / "installs.json"; }
};

TEST_F(InstallsTest, AGameWithoutABuildForThisComputerIsUnavailable) {
  struct Case {
    const char* name;
    std::vector<CatalogGame> catalog;  // empty: no catalog at all
  } cases[] = {
      {"no catalog", {}},
      {"not listed", {{"other"}}},
      {"other platform only", {{"alpha", "1.0", "windows-x86_64"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    close();
    // Drops the catalog cached by the previous case, so that a case without one has nothing to
    // load.
    std::filesystem::remove_all(data() / "cache");
    if (!c.catalog.empty()) cache_catalog(c.catalog);
    open();
    auto installed = launcher->install("alpha");
    ASSERT_FALSE(installed);
    EXPECT_EQ(installed.error().display(), "alpha is not available for this computer");
    EXPECT_TRUE(installed.error().is<CoreError::Unavailable>());
    // install() looks for a build before it touches the map, so a refusal leaves no file, no queue
    // entry and no event.
    EXPECT_FALSE(std::filesystem::exists(installs_file()));
    EXPECT_TRUE(launcher->queue().empty());
    EXPECT_TRUE(launcher->installs().empty());
    EXPECT_TRUE(event_tags().empty());
  }
}

TEST_F(InstallsTest, InstallingTwiceQueuesOnceAndPublishesTwice) {
  cache_catalog({{"alpha"}});
  open();
  ASSERT_TRUE(launcher->install("alpha"));
  const std::string written = read_file_text(installs_file());
  EXPECT_EQ(written, "{\n  \"alpha\": " + json_string(library().string()) + "\n}\n");
  // The second request finds the game in both the map and the queue, so it neither writes nor
  // queues again, but it still emits the queue event and wakes the worker.
  ASSERT_TRUE(launcher->install("alpha"));
  EXPECT_EQ(launcher->queue(), std::vector<std::string>{"alpha"});
  EXPECT_EQ(read_file_text(installs_file()), written);
  EXPECT_EQ(event_tags(), (std::vector<std::string>{"queue", "queue"}));
  EXPECT_EQ(launcher->game_dir("alpha"), library() / "alpha");
  EXPECT_EQ(launcher->game_dir("beta"), std::nullopt);
}

TEST_F(InstallsTest, AnInstallRequestClearsTheUnverifiedMark) {
  cache_catalog({{"alpha"}});
  open();
  // The lock is held only to the end of this statement, which leaves it free for install() to
  // take.
  launcher->lock_state()->unverified["alpha"] = "1.0";
  ASSERT_TRUE(launcher->install("alpha"));
  EXPECT_TRUE(launcher->lock_state()->unverified.empty());
}

TEST_F(InstallsTest, GamesKeepTheLibraryTheyWereEnteredWith) {
  cache_catalog({{"alpha"}, {"beta"}});
  open();
  ASSERT_TRUE(launcher->install("alpha"));
  Settings moved = launcher->settings();
  moved.library = scratch / "elsewhere";
  // install() copies the library into the map entry when it creates it. Alpha was entered before
  // this change and stays under library(), while beta gets the new folder.
  ASSERT_TRUE(launcher->set_settings(moved));
  ASSERT_TRUE(launcher->install("beta"));
  EXPECT_EQ(launcher->game_dir("alpha"), library() / "alpha");
  EXPECT_EQ(launcher->game_dir("beta"), scratch / "elsewhere" / "beta");
  EXPECT_EQ(launcher->settings().library, moved.library);
  // The file holds what the state holds, and a fresh launcher reads it back.
  close();
  open();
  EXPECT_EQ(launcher->installs().size(), 2u);
  EXPECT_EQ(launcher->game_dir("alpha"), library() / "alpha");
  EXPECT_EQ(launcher->game_dir("beta"), scratch / "elsewhere" / "beta");
  EXPECT_EQ(launcher->settings().library, moved.library);
}

TEST_F(InstallsTest, AFailedSettingsWriteKeepsTheOldSettings) {
  open();
  std::filesystem::create_directories(data() / "settings.json");  // a folder in the file's place
  Settings changed = launcher->settings();
  changed.auto_update = false;
  // set_settings() writes the file before it replaces the settings in memory, so the failed write
  // returns with auto_update still true.
  EXPECT_FALSE(launcher->set_settings(changed));
  EXPECT_TRUE(launcher->settings().auto_update);
}

TEST_F(InstallsTest, ALibraryFolderMustBeAnAbsolutePathWithoutNul) {
  open();
  // Stores the defaults so that there is a file to compare with after the refusals. Settings
  // without a library pass the check.
  ASSERT_TRUE(launcher->set_settings(Settings{}));
  const std::string before = read_file_text(data() / "settings.json");
  struct Case {
    std::string library;
    std::string message;  // empty: taken as it is
  };
  // The strings with a NUL need an explicit length, because building from a plain literal would
  // stop at the NUL: 6 characters, the NUL and 10 more make 17. The NUL check comes first, so
  // "games\0" is reported for its NUL although it is relative too.
  const Case cases[] = {
      {"", R"(the library folder must be an absolute path, not "")"},
      {"games", R"(the library folder must be an absolute path, not "games")"},
      {"./games", R"(the library folder must be an absolute path, not "./games")"},
      {std::string("/tmp/x\0/../../etc", 17), R"(the library folder "/tmp/x\0/../../etc" holds a NUL character)"},
      {std::string("games\0", 6), R"(the library folder "games\0" holds a NUL character)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    Settings changed;
    changed.library = c.library;
    changed.auto_update = false;
    auto refused = launcher->set_settings(changed);
    ASSERT_FALSE(refused);
    // as() gives null for another kind of error, so the assertion has to come before the code is
    // read.
    const auto* io = refused.error().as<CoreError::Io>();
    ASSERT_NE(io, nullptr) << refused.error().display();
    EXPECT_EQ(io->code, EINVAL);
    EXPECT_EQ(refused.error().display(), c.message);
    EXPECT_EQ(launcher->settings(), Settings{});
    EXPECT_EQ(read_file_text(data() / "settings.json"), before);
  }
  // An absolute path is taken as it is written.
  for (const std::string library : {"/srv/games", "/srv/../games/", "/"}) {
    Settings changed;
    changed.library = library;
    ASSERT_TRUE(launcher->set_settings(changed)) << library;
    // Comparing the native text shows that ".." and the trailing slash are kept, with no
    // normalising on the way.
    EXPECT_EQ(launcher->settings().library->native(), library);
  }
}

TEST_F(InstallsTest, AFailedInstallsWriteQueuesNothingButKeepsTheEntry) {
  cache_catalog({{"alpha"}});
  open();
  // The folder stays there for the whole test. The second request still succeeds because the game
  // is already in the map, and install() writes only when it adds an entry.
  std::filesystem::create_directories(installs_file());
  EXPECT_FALSE(launcher->install("alpha"));
  EXPECT_TRUE(launcher->queue().empty());
  EXPECT_TRUE(event_tags().empty());
  EXPECT_EQ(launcher->game_dir("alpha"), library() / "alpha");
  // The entry exists now, so a second request queues the game.
  ASSERT_TRUE(launcher->install("alpha"));
  EXPECT_EQ(launcher->queue(), std::vector<std::string>{"alpha"});
}

TEST_F(InstallsTest, GameIdsThatAreNoFolderNamesAreRefusedEverywhere) {
  // Joining an absolute path to a folder discards the folder, so this id would lead straight out
  // of the library.
  const std::string outside = (scratch / "outside").string();
  const std::vector<std::string> bad = {"../x", outside, "a", "Alpha", "al/pha", ".."};
  std::vector<CatalogGame> catalog;
  for (const auto& id : bad) catalog.push_back({id});
  cache_catalog(catalog);
  // Also entered in installs.json by hand, with state files where a path
  // built from them would point.
  std::vector<std::pair<std::string, std::filesystem::path>> entries;
  // With an entry in the map, only the id check in library_of() keeps game_dir() from returning a
  // path.
  for (const auto& id : bad) entries.emplace_back(id, library());
  write_installs(entries);
  open();
  for (const auto& id : bad) {
    SCOPED_TRACE(id);
    auto installed = launcher->install(id);
    ASSERT_FALSE(installed);
    EXPECT_TRUE(installed.error().is<CoreError::Unavailable>());
    EXPECT_EQ(launcher->game_dir(id), std::nullopt);
    auto status = launcher->status(id);
    ASSERT_TRUE(status);
    EXPECT_FALSE(status->installed);
  }
  // Updates are a second way into the queue and must pass over these ids as well.
  launcher->schedule_updates();
  EXPECT_TRUE(launcher->queue().empty());
  EXPECT_FALSE(std::filesystem::exists(scratch / "x"));
  EXPECT_FALSE(std::filesystem::exists(outside));
  EXPECT_TRUE(std::filesystem::is_empty(library()));
}

TEST_F(InstallsTest, TheFirstOfTwoCatalogEntriesForOneIdCounts) {
  cache_catalog({{"alpha", "1.0"}, {"alpha", "2.0"}});
  open();
  // latest_build() reads the state it is handed and takes no lock itself, so the lock is held here
  // across the call.
  auto state = launcher->lock_state();
  auto build = launcher->latest_build(*state, "alpha");
  ASSERT_TRUE(build);
  // The search stops at the first entry with a matching id, even if a later one has a higher
  // version. If that first entry had no build for this computer, the result would be empty and the
  // second would not be tried.
  EXPECT_EQ(build->version, "1.0");
}

}  // namespace
}  // namespace korvane::testing
