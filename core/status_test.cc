#include <gtest/gtest.h>

#include "core/launcher_fixture.h"

namespace korvane::testing {
namespace {

class StatusTest : public LauncherTest {
 protected:
  void SetUp() override {
    LauncherTest::SetUp();
    config().job_runner = pausing_job;
  }
};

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
  auto folder = install_game("alpha", "1.0", {{"game", "abc", true}, {"data/x", "defg", false}});
  stage(folder, "alpha", "2.0", true);
  write_installs({{"alpha", library()}});
  open();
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
    std::filesystem::remove_all(library() / "alpha");
    std::filesystem::create_directories(library() / "alpha");
    write_file_text(library() / "alpha" / c.file, c.text);
    auto status = launcher->status("alpha");
    ASSERT_FALSE(status);
    EXPECT_TRUE(status.error().is<CoreError::BadFile>()) << status.error().display();
  }
}

}  // namespace
}  // namespace korvane::testing
