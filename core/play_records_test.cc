/*
 * Calls the bookkeeping steps of a play session directly, with made-up process numbers and times,
 * and checks what they leave in state.json and which events follow. No game is started: the setup
 * installs the sample, opens the launcher and marks the game as running by hand. Start and
 * heartbeat need only the install folder, while the exit goes through the open launcher, because
 * it also clears the running mark, emits `exited` and applies a staged build.
 */
#include <gtest/gtest.h>

#include "core/play_fixture.h"

namespace korvane::testing {
namespace {

class PlayRecordsTest : public PlayTest {
 protected:
  void SetUp() override {
    PlayTest::SetUp();
    install_sample();
    open();
    // Nothing here goes through play(), so the mark is set by hand; without it the checks that an
    // exit clears it would pass for nothing.
    launcher->lock_state()->running.insert(kSampleGame);
  }
};

TEST_F(PlayRecordsTest, StartAndHeartbeatKeepTheRestOfTheRecord) {
  const GameState before = game_state();
  // The four values are the pid, the process's start time, started_at and seen_at. The heartbeat
  // moves only the last one, here from 1000 to 1060.
  ASSERT_TRUE(Launcher::record_start(folder(), Running{42, 7, 1000, 1000}));
  ASSERT_TRUE(Launcher::record_heartbeat(folder(), 1060));
  GameState expected = before;
  expected.running = Running{42, 7, 1000, 1060};
  EXPECT_EQ(game_state(), expected);
  EXPECT_EQ(read_file_text(folder() / "state.json").back(), '\n');
}

TEST_F(PlayRecordsTest, HeartbeatWithoutASessionRewritesTheRecordUnchanged) {
  const GameState before = game_state();
  std::filesystem::remove(folder() / "state.json");
  ASSERT_TRUE(write_game_state(folder(), before));
  ASSERT_TRUE(Launcher::record_heartbeat(folder(), 1060));
  EXPECT_EQ(game_state(), before);
}

TEST_F(PlayRecordsTest, FolderWithoutStateIsLeftAlone) {
  // A missing state.json is no error: both calls succeed and must not create one.
  const auto empty = scratch / "empty";
  std::filesystem::create_directories(empty);
  EXPECT_TRUE(Launcher::record_start(empty, Running{42, 7, 1000, 1000}));
  EXPECT_TRUE(Launcher::record_heartbeat(empty, 1060));
  EXPECT_TRUE(std::filesystem::is_empty(empty));
}

TEST_F(PlayRecordsTest, UnreadableStateIsAnErrorForStartAndHeartbeat) {
  // Unlike a missing file, a damaged one is an error, and both calls return before they write, so
  // its text survives.
  write_file_text(folder() / "state.json", "{");
  EXPECT_FALSE(Launcher::record_start(folder(), Running{42, 7, 1000, 1000}));
  EXPECT_FALSE(Launcher::record_heartbeat(folder(), 1060));
  EXPECT_EQ(read_file_text(folder() / "state.json"), "{");
}

TEST_F(PlayRecordsTest, ExitAddsTheSessionFromTheRecordHandedIn) {
  struct Case {
    const char* name;
    int64_t end;
    int64_t played;
  };
  // The file holds another started_at: the record handed in counts.
  const Case cases[] = {{"an hour", 4600, 3600}, {"an end before the start", 900, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    launcher->lock_state()->running.insert(kSampleGame);
    ASSERT_TRUE(Launcher::record_start(folder(), Running{42, 7, 1, 1}));
    // Read again in each round because the total carries over: 30 before the first, 3630 before
    // the second, which adds 0.
    const int64_t playtime = game_state().playtime;
    ASSERT_TRUE(launcher->record_exit(kSampleGame, folder(), Running{42, 7, 1000, 1000}, c.end));
    auto exited = wait_for<LauncherEvent::Exited>();
    ASSERT_TRUE(exited);
    EXPECT_EQ(exited->game, kSampleGame);
    EXPECT_EQ(exited->played, c.played);
    auto state = game_state();
    EXPECT_FALSE(state.running);
    // The end is stored as given, even the 900 that lies before the start at 1000; only the length
    // is held at 0.
    EXPECT_EQ(state.last_played, c.end);
    EXPECT_EQ(state.playtime, playtime + c.played);
    EXPECT_FALSE(launcher->is_running(kSampleGame));
  }
}

TEST_F(PlayRecordsTest, ExitSaturatesTimesFromABadFile) {
  GameState state = game_state();
  state.playtime = INT64_MAX - 5;
  ASSERT_TRUE(write_game_state(folder(), state));
  // Both steps overflow: INT64_MAX - INT64_MIN does not fit, so the length becomes INT64_MAX, and
  // adding that to INT64_MAX - 5 saturates once more.
  ASSERT_TRUE(launcher->record_exit(kSampleGame, folder(), Running{42, 7, INT64_MIN, 0}, INT64_MAX));
  auto exited = wait_for<LauncherEvent::Exited>();
  ASSERT_TRUE(exited);
  EXPECT_EQ(exited->played, INT64_MAX);
  EXPECT_EQ(game_state().playtime, INT64_MAX);
}

TEST_F(PlayRecordsTest, ExitWithUnreadableStateStillEndsTheSession) {
  write_file_text(folder() / "state.json", "not json");
  ASSERT_TRUE(launcher->record_exit(kSampleGame, folder(), Running{42, 7, 1000, 1000}, 1100));
  auto exited = wait_for<LauncherEvent::Exited>();
  ASSERT_TRUE(exited);
  EXPECT_EQ(exited->played, 100);
  EXPECT_FALSE(launcher->is_running(kSampleGame));
  EXPECT_EQ(read_file_text(folder() / "state.json"), "not json");

  // A build staged meanwhile is still handed over: the switch moves its
  // files in and stops at the state.json it cannot read, and that is the
  // only error the exit reports, after `exited`.
  stage_sample("2.0.0", "Sample 2");
  launcher->lock_state()->running.insert(kSampleGame);
  auto handed = launcher->record_exit(kSampleGame, folder(), Running{42, 7, 1000, 1000}, 1100);
  ASSERT_FALSE(handed);
  EXPECT_TRUE(handed.error().is<CoreError::BadFile>()) << handed.error().display();
  EXPECT_TRUE(wait_for<LauncherEvent::Exited>());
  EXPECT_FALSE(launcher->is_running(kSampleGame));
  EXPECT_TRUE(std::filesystem::is_directory(version_dir(folder(), "2.0.0")));
  EXPECT_EQ(read_file_text(folder() / "state.json"), "not json");
}

TEST_F(PlayRecordsTest, BuildStagedWhileTheGameRanIsAppliedAfterTheExit) {
  stage_sample("2.0.0", "Sample 2");
  ASSERT_TRUE(launcher->record_exit(kSampleGame, folder(), Running{42, 7, 1000, 1000}, 1010));
  std::vector<std::string> before;
  auto installed = wait_for<LauncherEvent::Installed>(&before);
  ASSERT_TRUE(installed);
  EXPECT_EQ(installed->version, "2.0.0");
  // `exited` came first.
  EXPECT_EQ(before, std::vector<std::string>{"exited"});
  auto state = game_state();
  EXPECT_EQ(state.version, "2.0.0");
  // The session is written before the switch-over, so the record of the new version carries its 10
  // seconds on top of the fixture's 30.
  EXPECT_EQ(state.playtime, 30 + 10);
  EXPECT_EQ(state.last_played, 1010);
}

}  // namespace
}  // namespace korvane::testing
