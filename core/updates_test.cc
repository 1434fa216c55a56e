#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <thread>

#include "core/launcher_fixture.h"

namespace korvane::testing {
namespace {

class UpdatesTest : public LauncherTest {
 protected:
  void SetUp() override {
    LauncherTest::SetUp();
    config().job_runner = [this](Launcher& l, const std::string& game, const CancelToken& token) {
      ++jobs_started;
      // A job of the opening pass could publish before the test subscribed
      // and its events would reach nobody: hold it until then.
      while (holding && !token.is_cancelled()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      return pausing_job(l, game, token);
    };
  }
  // Opens, lets the pass of the opening settle, and empties the queue.
  void open_paused() {
    jobs_started = 0;
    holding = true;
    open();
    holding = false;
    launcher->pause();
    ASSERT_TRUE(eventually([&] { return !launcher->lock_state()->job; }));
    // The pause publishes `queue`; a job that began before it publishes it
    // twice more (its own pause and its finishing step), the last perhaps
    // only after the job is seen to end. Each is taken here.
    for (int i = 0; i < 1 + 2 * jobs_started; ++i) ASSERT_TRUE(wait_for_event("queue"));
    launcher->lock_state()->queue.clear();
  }
  std::atomic<int> jobs_started = 0;
  std::atomic<bool> holding = false;
  void enter(const std::vector<std::string>& games) {
    std::vector<std::pair<std::string, std::filesystem::path>> entries;
    for (const auto& game : games) entries.emplace_back(game, library());
    write_installs(entries);
  }
  bool has_staging(const std::filesystem::path& folder) {
    return std::filesystem::exists(folder / "staging.json") ||
           std::filesystem::exists(folder / "staging");
  }
};

TEST_F(UpdatesTest, GamesBehindTheCatalogAreQueuedInByteOrderWithOneEvent) {
  cache_catalog({{"zeta", "2.0"}, {"beta", "2.0"}, {"alpha", "1.0"}, {"beta-2", "3.0"}});
  for (const char* game : {"zeta", "beta", "beta-2", "alpha"}) install_game(game, "1.0");
  enter({"zeta", "beta", "beta-2", "alpha"});
  open_paused();
  launcher->schedule_updates();
  EXPECT_EQ(launcher->queue(), (std::vector<std::string>{"beta", "beta-2", "zeta"}));
  EXPECT_EQ(event_tags(), std::vector<std::string>{"queue"});
  // A second pass finds them queued and publishes nothing.
  launcher->schedule_updates();
  EXPECT_EQ(launcher->queue().size(), 3u);
  EXPECT_TRUE(event_tags().empty());
}

TEST_F(UpdatesTest, OpeningSchedulesTheUpdates) {
  cache_catalog({{"alpha", "2.0"}});
  install_game("alpha", "1.0");
  enter({"alpha"});
  open();
  EXPECT_TRUE(eventually([&] { return launcher->is_paused(); }));
  EXPECT_EQ(launcher->queue(), std::vector<std::string>{"alpha"});
}

TEST_F(UpdatesTest, WithAutoUpdateOffNothingIsQueuedButStagingIsStillCleared) {
  cache_catalog({{"alpha", "2.0"}, {"beta", "1.0"}});
  auto behind = install_game("alpha", "1.0");
  auto current = install_game("beta", "1.0");
  enter({"alpha", "beta"});
  write_file_text(data() / "settings.json",
                  "{\"library\":null,\"auto_update\":false,\"close_to_tray\":true,\"autostart\":false}");
  open_paused();
  stage(behind, "alpha", "2.0", false);
  stage(current, "beta", "1.1", true);
  std::filesystem::create_directories(current / "downloads");
  launcher->schedule_updates();
  EXPECT_TRUE(launcher->queue().empty());
  EXPECT_TRUE(event_tags().empty());
  EXPECT_FALSE(has_staging(current));
  EXPECT_FALSE(std::filesystem::exists(current / "downloads"));
  EXPECT_TRUE(std::filesystem::exists(current / "state.json"));
  EXPECT_TRUE(has_staging(behind));  // an update under way is not touched

  // Turning automatic updates on schedules at once.
  Settings on = launcher->settings();
  on.auto_update = true;
  ASSERT_TRUE(launcher->set_settings(on));
  EXPECT_EQ(launcher->queue(), std::vector<std::string>{"alpha"});
}

TEST_F(UpdatesTest, StagingOfAGameInUseIsKept) {
  cache_catalog({{"alpha", "1.0"}, {"beta", "1.0"}});
  auto locked = install_game("alpha", "1.0");
  auto in_job = install_game("beta", "1.0");
  enter({"alpha", "beta"});
  open_paused();
  stage(locked, "alpha", "1.1", true);
  stage(in_job, "beta", "1.1", true);
  auto permit = launcher->game_lock("alpha")->try_acquire();
  ASSERT_TRUE(permit);
  launcher->lock_state()->job = Job{"beta", CancelToken()};
  launcher->schedule_updates();
  EXPECT_TRUE(has_staging(locked));
  EXPECT_TRUE(has_staging(in_job));
  permit->release();
  launcher->lock_state()->job.reset();
  launcher->schedule_updates();
  EXPECT_FALSE(has_staging(locked));
  EXPECT_FALSE(has_staging(in_job));

  // A switch-over from play or a game's exit holds the apply lock alone; a
  // staged build it may be moving is not cleared meanwhile.
  stage(locked, "alpha", "1.1", true);
  std::promise<void> held;
  std::promise<void> done;
  std::jthread switch_over([&] {
    std::lock_guard apply(launcher->apply_lock());
    held.set_value();
    done.get_future().wait();
  });
  held.get_future().wait();
  launcher->schedule_updates();
  EXPECT_TRUE(has_staging(locked));
  done.set_value();
  switch_over.join();
  launcher->schedule_updates();
  EXPECT_FALSE(has_staging(locked));
}

TEST_F(UpdatesTest, AnUnverifiedVersionIsNotQueuedAgainButANewerOneIs) {
  cache_catalog({{"alpha", "1.2"}});
  install_game("alpha", "1.0");
  enter({"alpha"});
  open_paused();
  launcher->lock_state()->unverified["alpha"] = "1.2";
  launcher->schedule_updates();
  EXPECT_TRUE(launcher->queue().empty());
  close();
  cache_catalog({{"alpha", "1.3"}});
  open_paused();
  launcher->lock_state()->unverified["alpha"] = "1.2";
  launcher->schedule_updates();
  EXPECT_EQ(launcher->queue(), std::vector<std::string>{"alpha"});
}

TEST_F(UpdatesTest, GamesWithoutABuildOrAStateFileAreLeftAlone) {
  cache_catalog({{"alpha", "2.0", "windows-x86_64"}, {"beta", "2.0"}});
  install_game("alpha", "1.0");
  install_game("gamma", "1.0");  // not in the catalog
  std::filesystem::create_directories(library() / "beta");  // never finished
  std::filesystem::create_directories(library() / "delta");
  write_file_text(library() / "delta" / "state.json", "{not json");
  enter({"alpha", "beta", "gamma", "delta"});
  open_paused();
  launcher->schedule_updates();
  EXPECT_TRUE(launcher->queue().empty());
  EXPECT_TRUE(event_tags().empty());
}

}  // namespace
}  // namespace korvane::testing
