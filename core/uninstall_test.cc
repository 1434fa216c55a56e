/*
 * Drives Launcher::uninstall against a test service and real folders: after a finished install,
 * during a download, for a queued game, with the folder already gone, and when it is refused.
 * Builds are put on the service before start(), and the launcher's own worker installs them.
 * Outcomes are judged by the disk, by the launcher's state and installs.json, and by the events,
 * where "uninstalled" is followed by "queue".
 */
#include <gtest/gtest.h>

#include "core/job_fixture.h"
#include "proto/json_file.h"
#include "proto/random.h"

namespace korvane {
namespace {

using namespace std::chrono_literals;
using testing::JobTest;
using testing::numbered_files;

class UninstallTest : public JobTest {
 protected:
  // The installs listed in installs.json.
  Installs installs_file() {
    // The result holds an optional, so both layers are checked. Without the expectation, the empty
    // map returned after a failed read would let the callers' "does not contain" checks pass.
    auto read = read_json_file<Installs>(data_file(data(), "installs.json"));
    EXPECT_TRUE(read && *read);
    return read && *read ? **read : Installs{};
  }

  // The tags received until `queue` follows `uninstalled`.
  std::vector<std::string> tags_through_uninstalled() {
    std::vector<std::string> tags;
    CancelToken never;
    const auto deadline = Clock::now() + 10s;
    while (Clock::now() < deadline) {
      auto event = events->receive_for(100ms, never);
      if (!event) continue;
      tags.push_back(testing::event_tag(*event));
      // Stops one event after "uninstalled", whatever that event is: with {"uninstalled", "queue"}
      // the size is 2 and tags[0] matches. At the deadline the tags so far are returned, and the
      // callers' checks fail.
      if (tags.size() >= 2 && tags[tags.size() - 2] == "uninstalled") break;
    }
    return tags;
  }
};

TEST_F(UninstallTest, RemovesTheFolderWithoutFollowingLinks) {
  put_build("demo", "1.0", numbered_files(2));
  start();
  install_and_wait("demo");
  const auto install = folder("demo");
  const ScratchDir outside;
  write_file_text(outside / "keep", "precious");
  std::filesystem::create_directories(outside / "dir");
  write_file_text(outside / "dir" / "inner", "also precious");
  std::filesystem::create_symlink(outside / "keep", version_dir(install, "1.0") / "to-file");
  std::filesystem::create_directory_symlink(outside / "dir", install / "to-dir");
  launcher->lock_state()->unverified["demo"] = "0.9";

  ASSERT_TRUE(launcher->uninstall("demo"));
  const auto tags = tags_through_uninstalled();
  EXPECT_EQ(tags, (std::vector<std::string>{"uninstalled", "queue"}));
  // symlink_status does not follow links, so even a dangling link left at this path would count as
  // existing.
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(install)));
  EXPECT_TRUE(std::filesystem::exists(library()));
  EXPECT_EQ(read_file_text(outside / "keep"), "precious");
  EXPECT_EQ(read_file_text(outside / "dir" / "inner"), "also precious");
  EXPECT_FALSE(installs_file().contains("demo"));
  EXPECT_FALSE(launcher->installs().contains("demo"));
  EXPECT_FALSE(launcher->lock_state()->unverified.contains("demo"));
  EXPECT_FALSE(launcher->game_dir("demo"));
  const auto status = launcher->status("demo");
  ASSERT_TRUE(status) << status.error().display();
  EXPECT_FALSE(status->installed);
  EXPECT_FALSE(status->queued);
  EXPECT_FALSE(status->unverified);
}

TEST_F(UninstallTest, DuringADownloadStopsTheTransferFirst) {
  // Random bytes hardly compress, so the blob stays near 307200 bytes and, at the limited rate, is
  // still on its way when uninstall() is called.
  const auto random = random_bytes(300 * 1024);
  put_build("demo", "1.0", {{"game", std::string(random.begin(), random.end()), true}});
  service.add_fault("/v1/blobs/", tools::Fault{.rate = 20000});
  start();
  ASSERT_TRUE(launcher->install("demo"));
  // The blob's own request, not just any request in flight.
  ASSERT_TRUE(eventually([&] { return service.requests("/v1/blobs/").size() == 1; }));

  ASSERT_TRUE(launcher->uninstall("demo"));
  // The folder went only after the job had stopped, and nothing came back.
  EXPECT_FALSE(std::filesystem::exists(folder("demo")));
  EXPECT_TRUE(launcher->queue().empty());
  const auto tags = tags_through_uninstalled();
  // Events of the download may come first, so only the last two tags are compared; this check
  // guards the index.
  ASSERT_GE(tags.size(), 2u);
  EXPECT_EQ(tags[tags.size() - 2], "uninstalled");
  EXPECT_EQ(tags.back(), "queue");
  EXPECT_TRUE(eventually([&] { return service.in_flight() == 0; }));
  const auto blobs = service.requests("/v1/blobs/");
  // One request, and that one dropped: the cancelled transfer was cut off and not tried again.
  ASSERT_EQ(blobs.size(), 1u);
  EXPECT_TRUE(blobs[0].dropped);
  // The folder is looked at once more after the job is cleared, since a job winding down could
  // have made it again.
  EXPECT_TRUE(eventually([&] { return !launcher->lock_state()->job; }));
  EXPECT_FALSE(std::filesystem::exists(folder("demo")));
}

TEST_F(UninstallTest, AQueuedGameLeavesTheQueueBeforeItsJobStarts) {
  const auto dropped = put_build("demo", "1.0", numbered_files(1));
  put_build("next", "1.0", numbered_files(1, 100, "next"));
  start();
  // Paused before the installs, so that both games wait in the queue. uninstall() refuses a game
  // without a game_dir(), so its success also shows that install() records the game before its job
  // runs.
  launcher->pause();
  ASSERT_TRUE(launcher->install("demo"));
  ASSERT_TRUE(launcher->install("next"));
  ASSERT_TRUE(launcher->uninstall("demo"));
  EXPECT_EQ(launcher->queue(), std::vector<std::string>{"next"});

  // The worker takes games in order: once the next game's job is done, a job
  // for the dropped one would have run before it.
  launcher->resume();
  ASSERT_TRUE(wait_for_event("installed"));
  EXPECT_FALSE(service.requests("/v1/builds/next/").empty());
  EXPECT_TRUE(service.requests("/" + dropped.manifest_url).empty());
  EXPECT_FALSE(launcher->game_dir("demo"));
}

TEST_F(UninstallTest, AFolderRemovedByHandStillForgetsTheGame) {
  put_build("demo", "1.0", numbered_files(1));
  start();
  install_and_wait("demo");
  // uninstall() must still find the game by its install record and take a missing folder as
  // already removed.
  std::filesystem::remove_all(folder("demo"));

  ASSERT_TRUE(launcher->uninstall("demo"));
  EXPECT_EQ(tags_through_uninstalled(), (std::vector<std::string>{"uninstalled", "queue"}));
  EXPECT_FALSE(installs_file().contains("demo"));
}

TEST_F(UninstallTest, RefusalsChangeNothing) {
  put_build("demo", "1.0", numbered_files(1));
  start();
  install_and_wait("demo");

  auto unknown = launcher->uninstall("other");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().display(), "other is not installed");

  // Set by hand, without a game process, and cleared again below, or mark_busy() would be refused
  // for the running game.
  launcher->lock_state()->running.insert("demo");
  auto running = launcher->uninstall("demo");
  ASSERT_FALSE(running);
  EXPECT_TRUE(running.error().is<CoreError::GameRunning>());
  launcher->lock_state()->running.erase("demo");
  {
    auto busy = launcher->mark_busy("demo");
    ASSERT_TRUE(busy);
    auto refused = launcher->uninstall("demo");
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().is<CoreError::Busy>());
  }
  EXPECT_TRUE(std::filesystem::exists(folder("demo") / "state.json"));
  EXPECT_TRUE(installs_file().contains("demo"));
  // uninstall() emits its events last, after installs.json is written, so a refusal leaves none.
  EXPECT_TRUE(event_tags().empty());
}

}  // namespace
}  // namespace korvane
