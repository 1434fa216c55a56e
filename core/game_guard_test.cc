/*
 * Drives the busy marks, the running set and the hand-over of a staged build directly on an opened
 * launcher, without queueing a job. Tests put games into the running set by hand, then look at the
 * returned values, the events and the files on disk. finish_update takes no apply lock itself, so
 * each test holds it around the call.
 */
#include <gtest/gtest.h>

#include "core/launcher_fixture.h"

namespace korvane::testing {
namespace {

using GameGuardTest = LauncherTest;

TEST_F(GameGuardTest, BusyMarksExcludeEachOtherAndRunningGames) {
  open();
  launcher->lock_state()->running.insert("playing");
  auto refused = launcher->mark_busy("playing");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().is<CoreError::GameRunning>());
  // The running check comes before the insert, so a refusal leaves no mark behind.
  EXPECT_TRUE(launcher->lock_state()->busy.empty());

  {
    auto first = launcher->mark_busy("alpha");
    ASSERT_TRUE(first);
    auto second = launcher->mark_busy("alpha");
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().display(), "alpha is busy: its files are being checked or removed");
    // This guard is a temporary: beta's mark is gone again when the statement ends.
    EXPECT_TRUE(launcher->mark_busy("beta"));  // another game is not blocked
    // A moved guard still holds the one mark.
    BusyGuard moved = std::move(*first);
    EXPECT_TRUE(launcher->lock_state()->busy.contains("alpha"));
  }
  // Only the moved-to guard erases the mark; the emptied one has a null launcher and releases
  // nothing.
  EXPECT_TRUE(launcher->lock_state()->busy.empty());
  EXPECT_TRUE(launcher->mark_busy("alpha"));
  EXPECT_TRUE(launcher->is_running("playing"));
  EXPECT_FALSE(launcher->is_running("alpha"));
}

TEST_F(GameGuardTest, AStagedBuildIsAnnouncedWhileRunningAndAppliedAfter) {
  auto folder = install_game("alpha", "1.0");
  stage(folder, "alpha", "2.0", true);
  open();
  {
    auto state = launcher->lock_state();
    state->running.insert("alpha");
    // The entry is erased by game alone, so 1.5 goes although 2.0 is applied.
    state->unverified["alpha"] = "1.5";
  }
  {
    std::lock_guard apply(launcher->apply_lock());
    auto announced = launcher->finish_update("alpha", folder);
    ASSERT_TRUE(announced);
    EXPECT_EQ(*announced, std::nullopt);
  }
  auto ready = wait_for_event("ready");
  ASSERT_TRUE(ready);
  EXPECT_EQ(event_json(*ready), "{\"event\":\"ready\",\"game\":\"alpha\",\"version\":\"2.0\"}");
  // While the game runs, the staging record is only read, so 1.0 stays installed.
  EXPECT_EQ(read_game_state(folder).value()->version, "1.0");

  launcher->lock_state()->running.erase("alpha");
  {
    std::lock_guard apply(launcher->apply_lock());
    auto applied = launcher->finish_update("alpha", folder);
    ASSERT_TRUE(applied);
    EXPECT_EQ(*applied, "2.0");
  }
  auto installed = wait_for_event("installed");
  ASSERT_TRUE(installed);
  EXPECT_EQ(event_json(*installed),
            "{\"event\":\"installed\",\"game\":\"alpha\",\"version\":\"2.0\"}");
  EXPECT_TRUE(launcher->lock_state()->unverified.empty());
  EXPECT_EQ(read_file_text(version_dir(folder, "2.0") / "game"), "new");
}

TEST_F(GameGuardTest, NothingCompletelyStagedAnnouncesNothing) {
  auto folder = install_game("alpha", "1.0");
  open();
  // The first pass goes through apply_staged, the second through read_staged.
  for (bool running : {false, true}) {
    SCOPED_TRACE(running);
    // Clears the incomplete record the previous pass staged; on the first pass there is nothing to
    // remove.
    std::filesystem::remove(folder / "staging.json");
    if (running) launcher->lock_state()->running.insert("alpha");
    std::lock_guard apply(launcher->apply_lock());
    auto none = launcher->finish_update("alpha", folder);
    ASSERT_TRUE(none);
    EXPECT_EQ(*none, std::nullopt);
    stage(folder, "alpha", "2.0", false);
    none = launcher->finish_update("alpha", folder);
    ASSERT_TRUE(none);
    EXPECT_EQ(*none, std::nullopt);
  }
  EXPECT_TRUE(event_tags().empty());
}

}  // namespace
}  // namespace korvane::testing
