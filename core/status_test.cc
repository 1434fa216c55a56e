/*
 * Checks what the launcher reports as a game's status: the versions installed, listed and staged,
 * plus the queue, progress, running and unverified marks. A test usually writes its inputs to disk
 * (cached catalog, installs list, game folders), calls open(), and may then change the locked
 * LauncherState by hand before asking. The last test compares the list from statuses_json() with
 * one built from single status() calls, so that both ways of asking must agree after changes in
 * memory and on disk.
 */
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <set>

#include "core/launcher_fixture.h"

namespace korvane::testing {
namespace {

class StatusTest : public LauncherTest {
 protected:
  void SetUp() override {
    LauncherTest::SetUp();
    // Replaced before a test calls open(), so that the launcher starts with it. A queued game then
    // stays queued: tests wait until the launcher is paused with no job and still find `queued`
    // true.
    config().job_runner = pausing_job;
  }
};

// The exact text pins the output form: a missing value is written as null, not left out, and an
// unknown id is a success with empty fields, not an error.
TEST_F(StatusTest, AGameKnownNowhereHasAnEmptyStatus) {
  open();
  auto status = launcher->status("nowhere");
  ASSERT_TRUE(status);
  EXPECT_EQ(*json::write(*status, false),
            "{\"installed\":null,\"latest\":null,\"queued\":false,\"progress\":null,"
            "\"ready\":null,\"running\":false,\"unverified\":null}");
}

TEST_F(StatusTest, AFirstInstallIsQueuedWithTheCatalogsVersion) {
  cache_catalog({{"alpha", "1.2"}});
  open();
  ASSERT_TRUE(launcher->install("alpha"));
  // With the launcher paused and the job over, the worker does not compete with the progress set
  // by hand below.
  ASSERT_TRUE(eventually([&] { return launcher->is_paused() && !launcher->lock_state()->job; }));
  launcher->lock_state()->progress["alpha"] = JobBytes{0, 2048};
  auto status = launcher->status("alpha");
  ASSERT_TRUE(status);
  EXPECT_EQ(*json::write(*status, false),
            "{\"installed\":null,\"latest\":\"1.2\",\"queued\":true,\"progress\":[0,2048],"
            "\"ready\":null,\"running\":false,\"unverified\":null}");

  // A completely staged first build is ready before anything is installed.
  std::filesystem::create_directories(library() / "alpha");
  stage(library() / "alpha", "alpha", "1.2", true);
  status = launcher->status("alpha");
  ASSERT_TRUE(status) << status.error().display();
  EXPECT_EQ(status->installed, std::nullopt);
  EXPECT_EQ(status->ready, "1.2");
}

TEST_F(StatusTest, AnInstalledGameTheCatalogHasNoBuildForHasNoLatest) {
  struct Case {
    const char* name;
    std::vector<CatalogGame> catalog;
  } cases[] = {
      {"no longer listed", {{"other", "2.0"}}},
      {"no build for this computer", {{"alpha", "2.0", "windows-x86_64"}}},
  };
  install_game("alpha", "1.0");
  write_installs({{"alpha", library()}});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cached catalog is replaced while the launcher is closed, so that open() starts each case
    // from its own; the installed files stay the same.
    close();
    cache_catalog(c.catalog);
    open();
    auto status = launcher->status("alpha");
    ASSERT_TRUE(status) << status.error().display();
    ASSERT_TRUE(status->installed);
    EXPECT_EQ(status->installed->version, "1.0");
    EXPECT_EQ(status->latest, std::nullopt);
  }
}

TEST_F(StatusTest, AnInstalledGameShowsItsStateFileAndTheLaunchersState) {
  cache_catalog({{"alpha", "2.0"}});
  // Files of 3 and 4 bytes, "abc" and "defg", give the size of 7 expected below.
  auto folder = install_game("alpha", "1.0", {{"game", "abc", true}, {"data/x", "defg", false}});
  stage(folder, "alpha", "2.0", true);
  write_installs({{"alpha", library()}});
  open();
  // No install() is called: with 1.0 installed and 2.0 listed and staged, opening alone is
  // expected to queue the game, as the `queued` check below requires.
  ASSERT_TRUE(eventually([&] { return launcher->is_paused() && !launcher->lock_state()->job; }));
  {
    auto state = launcher->lock_state();
    state->running.insert("alpha");
    state->unverified["alpha"] = "2.0";
  }
  auto status = launcher->status("alpha");
  ASSERT_TRUE(status);
  ASSERT_TRUE(status->installed);
  const InstalledGame& installed = *status->installed;
  EXPECT_EQ(installed.version, "1.0");
  EXPECT_EQ(installed.size, 7u);  // from the manifest, whatever lies on the disk
  EXPECT_EQ(installed.installed_at, 100);
  EXPECT_EQ(installed.playtime, 30);
  EXPECT_EQ(installed.last_played, 90);
  EXPECT_EQ(installed.folder, version_dir(folder, "1.0"));
  EXPECT_EQ(installed.notes, "notes of 1.0");
  EXPECT_EQ(status->latest, "2.0");
  EXPECT_EQ(status->ready, "2.0");
  EXPECT_TRUE(status->running);
  EXPECT_TRUE(status->queued);
  EXPECT_EQ(status->unverified, "2.0");
}

// The catalog offers just the installed 1.0, so the unfinished staging of 2.0 must neither show as
// ready nor leave the game queued.
TEST_F(StatusTest, AnIncompleteStagingIsNotReady) {
  cache_catalog({{"alpha", "1.0"}});
  auto folder = install_game("alpha", "1.0");
  stage(folder, "alpha", "2.0", false);
  write_installs({{"alpha", library()}});
  open();
  auto status = launcher->status("alpha");
  ASSERT_TRUE(status);
  EXPECT_EQ(status->ready, std::nullopt);
  EXPECT_FALSE(status->queued);
}

// A damaged file must surface as BadFile instead of making the game look uninstalled. In the third
// case state.json is valid JSON, and what is refused is the manifest text "{}" inside it.
TEST_F(StatusTest, DamagedFilesFailTheStatus) {
  struct Case {
    const char* name;
    const char* file;
    std::string text;
  } cases[] = {
      {"state.json not JSON", "state.json", "{"},
      {"staging.json not a record", "staging.json", "{\"version\":1}"},
      {"installed manifest refused", "state.json",
       "{\"game\":\"alpha\",\"version\":\"1.0\",\"build\":{\"manifest\":\"{}\",\"signature\":\"s\","
       "\"notes\":\"\",\"published_at\":0},\"installed_at\":1}"},
  };
  write_installs({{"alpha", library()}});
  open();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from an empty folder, or the first one's broken state.json would fail the
    // second as well. The launcher stays open, so status() has to notice the new files.
    std::filesystem::remove_all(library() / "alpha");
    std::filesystem::create_directories(library() / "alpha");
    write_file_text(library() / "alpha" / c.file, c.text);
    auto status = launcher->status("alpha");
    ASSERT_FALSE(status);
    EXPECT_TRUE(status.error().is<CoreError::BadFile>()) << status.error().display();
  }
}

// Every game's status as the page's list has it, taken one game at a time:
// the ids of the installs and of the catalog in byte order, each game's own
// status, the first failure for all.
std::string statuses_one_by_one(Launcher& launcher) {
  // A set, so that "alpha", installed and listed twice, is asked for once.
  std::set<std::string> ids;
  for (const auto& [id, library] : launcher.installs()) ids.insert(id);
  if (auto catalog = launcher.catalog()) {
    for (const auto& game : catalog->games) ids.insert(game.id);
  }
  std::map<std::string, GameStatus> all;
  for (const auto& id : ids) {
    auto status = launcher.status(id);
    // Ids are asked in order, so when several games fail, the error of the smallest id is the
    // answer.
    if (!status) return "error: " + status.error().display();
    all.emplace(id, std::move(*status));
  }
  return *json::write(all, false);
}

std::string statuses_at_once(Launcher& launcher) {
  auto all = launcher.statuses_json();
  return all ? *all : "error: " + all.error().display();
}

TEST_F(StatusTest, TheListIsEveryGamesOwnStatusWhateverChangesBetweenCalls) {
  // Ids out of order, one listed twice (the first entry counts), one with
  // a capital, one no folder may be named after, one without a build here.
  cache_catalog({{"delta", "4.0"}, {"alpha", "2.0"}, {"Zeta", "1.0"}, {"alpha", "9.9"},
                 {"Bad_Id", "1.0"}, {"omega", "1.0", "windows-x86_64"}, {"beta", "1.0"}});
  auto alpha = install_game("alpha", "1.0");
  install_game("gamma", "1.0");  // installed, no longer listed
  write_installs({{"alpha", library()}, {"gamma", library()}, {"beta", library()}, {"Bad_Id", library()}});
  open();
  ASSERT_TRUE(eventually([&] { return !launcher->lock_state()->job; }));
  // The steps put games in the queue by hand: the worker must not take them.
  launcher->pause();

  struct Step {
    const char* name;
    std::function<void(LauncherState&)> change;
  };
  auto replace_catalog = [](std::vector<std::pair<std::string, std::string>> games) {
    // Captures a copy, since the steps run after the `games` parameter is gone.
    return [games](LauncherState& state) {
      Catalog catalog;
      for (const auto& [id, version] : games) {
        Game game;
        game.id = id;
        game.builds[Platform::current()] = Build{version, 7, "v1/builds/" + id};
        catalog.games.push_back(std::move(game));
      }
      state.catalog = std::move(catalog);
    };
  };
  // The steps build on each other, so their order matters. In the first catalog games[0] is delta
  // and games[6] is beta; the steps using these indexes must come before the three-game catalog,
  // where index 6 would lie past the end.
  const Step steps[] = {
      {"as opened", [](LauncherState&) {}},
      {"queued, downloading, running, unverified",
       [](LauncherState& state) {
         // "nowhere" is neither installed nor listed, so queueing it must not add it to the list.
         state.queue = {"beta", "delta", "nowhere"};
         state.progress["beta"] = JobBytes{10, 20};
         state.running.insert("alpha");
         state.running.insert("elsewhere");  // in no list: not shown
         state.unverified["delta"] = "4.0";
       }},
      {"progress moves on", [](LauncherState& state) { state.progress["beta"] = JobBytes{15, 20}; }},
      {"all back to rest",
       [](LauncherState& state) {
         state.queue.clear();
         state.progress.clear();
         state.running.clear();
         state.unverified.clear();
       }},
      {"a listed build changes in place",
       [](LauncherState& state) { state.catalog->games[0].builds[Platform::current()].version = "4.1"; }},
      {"a listed game loses its build here",
       [](LauncherState& state) { state.catalog->games[6].builds.clear(); }},
      {"a new catalog", replace_catalog({{"beta", "2.0"}, {"alpha", "3.0"}, {"epsilon", "1.0"}})},
      {"the same catalog in another order", replace_catalog({{"epsilon", "1.0"}, {"alpha", "3.0"}, {"beta", "2.0"}})},
      {"a game uninstalled", [](LauncherState& state) { state.installs.erase("gamma"); }},
      {"no catalog", [](LauncherState& state) { state.catalog.reset(); }},
      {"an empty catalog", [](LauncherState& state) { state.catalog = Catalog{}; }},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    // The lock is a temporary that ends with this statement, so it is not held during the calls
    // below.
    step.change(*launcher->lock_state());
    const std::string expected = statuses_one_by_one(*launcher);
    EXPECT_EQ(statuses_at_once(*launcher), expected);
    EXPECT_EQ(statuses_at_once(*launcher), expected) << "asked again";
  }

  // The files' part follows the files.
  stage(alpha, "alpha", "2.0", true);
  EXPECT_EQ(statuses_at_once(*launcher), statuses_one_by_one(*launcher));
  // The catalog is empty by now, so "2.0" can come only from the staging just written. Equality
  // alone would also hold if both ways gave the same outdated answer.
  EXPECT_NE(statuses_at_once(*launcher).find("\"ready\":\"2.0\""), std::string::npos);
  write_file_text(alpha / "state.json", "{");
  // One game's broken state.json fails the whole list. The prefix is checked too, because the
  // comparison would also pass if both ways had succeeded.
  const std::string failed = statuses_at_once(*launcher);
  EXPECT_EQ(failed, statuses_one_by_one(*launcher));
  EXPECT_TRUE(failed.starts_with("error: ")) << failed;
}

}  // namespace
}  // namespace korvane::testing
