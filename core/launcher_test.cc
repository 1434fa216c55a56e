/*
 * Opens a launcher on a scratch data folder beside a fake service on loopback, and checks what
 * opening reads, writes, refuses and leaves alone. Each test takes its configuration from the
 * fixture, lays any files it needs in the data folder and only then opens, because those files
 * decide the result. Two tests run background loops against a launcher being destroyed and use
 * latches to fix the order of events between threads. The last one builds the launcher from
 * environment lookups instead of a ready configuration.
 */
#include "core/launcher.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <latch>

#include "platform/scratch_dir.h"
#include "proto/atomic_file.h"
#include "tools/fake_service.h"

namespace korvane {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Directories are listed along with files, so a stray empty folder also shows up in a comparison.
std::vector<std::string> folder_listing(const fs::path& root) {
  std::vector<std::string> names;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    names.push_back(fs::relative(entry.path(), root).string());
  }
  // Directory iteration has no defined order; sorting makes the result comparable with a fixed
  // list.
  std::sort(names.begin(), names.end());
  return names;
}

class LauncherOpen : public ::testing::Test {
 protected:
  // The service has to be running before config() asks it for its address.
  void SetUp() override { ASSERT_TRUE(service_.start()); }

  // Builds a new value on each call but always names the same folders, so a second open in one
  // test finds what the first one left.
  LauncherConfig config() {
    LauncherConfig config;
    config.service = service_.base_url();
    config.publish_keys = {service_.publisher_key().public_key_text()};
    config.data_dir = dir_ / "data";
    config.library_dir = dir_ / "library";
    return config;
  }
  fs::path data() const { return dir_ / "data"; }

  tools::FakeService service_;
  ScratchDir dir_;
};

// The inner scope ends the first launcher before the folder is listed and opened again. The state
// lock is declared after the launcher, so it is released first.
TEST_F(LauncherOpen, FreshDataFolderGetsOnlyTheDeviceKey) {
  std::string public_key;
  {
    auto launcher = Launcher::open(config());
    ASSERT_TRUE(launcher) << launcher.error().display();
    public_key = (*launcher)->api()->public_key();
    EXPECT_TRUE((*launcher)->account().is<AccountState::Unknown>());
    auto state = (*launcher)->lock_state();
    EXPECT_FALSE(state->catalog);
    EXPECT_TRUE(state->installs.empty());
    EXPECT_TRUE(state->queue.empty());
    EXPECT_EQ(state->settings.auto_update, true);
    EXPECT_EQ(state->settings.close_to_tray, true);
    EXPECT_EQ(state->settings.autostart, false);
    EXPECT_FALSE(state->settings.library);
  }
  EXPECT_EQ(folder_listing(data()), std::vector<std::string>{"device.key"});
  fs::path key_file = data() / "device.key";
  std::string text = read_file_text(key_file);
  // 43 characters of key text and the closing newline.
  ASSERT_EQ(text.size(), 44u);
  EXPECT_EQ(text.back(), '\n');
  struct stat info {};
  ASSERT_EQ(::stat(key_file.c_str(), &info), 0);
  // The mask drops the file type bits, leaving the permissions: read and write for the owner,
  // nothing for group or others.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  EXPECT_EQ(service_.requests().size(), 0u) << "opening does not reach the service";

  // A second open must read the stored key back rather than generate another: same public key,
  // same file text.
  auto again = Launcher::open(config());
  ASSERT_TRUE(again);
  EXPECT_EQ((*again)->api()->public_key(), public_key);
  EXPECT_EQ(read_file_text(key_file), text);
}

// With no service to ask, the signed-in account can only come from the cached profile.
TEST_F(LauncherOpen, CachedProfileOpensSignedIn) {
  ASSERT_TRUE(write_atomically(data() / "cache" / "profile.json",
                               R"({"uid":"u1","username":"ada","picture":""})"));
  auto config = this->config();
  config.service = "http://127.0.0.1:1";  // nothing answers there
  auto launcher = Launcher::open(std::move(config));
  ASSERT_TRUE(launcher) << launcher.error().display();
  auto account = (*launcher)->account();
  ASSERT_TRUE(account.is<AccountState::SignedIn>());
  EXPECT_EQ(account.as<AccountState::SignedIn>()->profile.username, "ada");
}

TEST_F(LauncherOpen, BadFilesFailOnlyWhenTheyAreNotCaches) {
  struct Case {
    fs::path file;
    std::string content;
    bool fails;
  };
  const Case cases[] = {
      {"settings.json", "{not json", true},
      // A library folder no setting may name: the file is not a settings file.
      {"settings.json", R"({"library": ""})", true},
      {"settings.json", R"({"library": "games"})", true},
      {"settings.json", R"({"library": "/tmp/x\u0000/../etc"})", true},
      {"settings.json", R"({"library": "/srv/games"})", false},
      {"installs.json", "[1,2,3]", true},
      {"cache/catalog.json", "{\"etag\":", false},
      {"cache/profile.json", "\"nope\"", false},
  };
  for (const auto& c : cases) {
    // A new folder for each row, so that a file left by one case cannot decide the next.
    ScratchDir dir;
    auto config = this->config();
    config.data_dir = dir.path();
    ASSERT_TRUE(write_atomically(dir / c.file, c.content));
    auto launcher = Launcher::open(config);
    if (c.fails) {
      ASSERT_FALSE(launcher) << c.file;
      const auto* bad = launcher.error().as<CoreError::BadFile>();
      ASSERT_NE(bad, nullptr) << launcher.error().display();
      EXPECT_EQ(bad->path, dir / c.file);
    } else {
      ASSERT_TRUE(launcher) << c.file << ": " << launcher.error().display();
      // Holds for the rows that open: an unreadable cache counts as no cache, and the valid
      // settings row has no cache at all.
      EXPECT_FALSE((*launcher)->lock_state()->catalog);
      EXPECT_TRUE((*launcher)->account().is<AccountState::Unknown>());
    }
    EXPECT_EQ(read_file_text(dir / c.file), c.content) << "a bad file is left as it is";
  }
}

TEST_F(LauncherOpen, NotADeviceKeyOrABadServiceFailsOpen) {
  ASSERT_TRUE(write_atomically(data() / "device.key", "too short\n"));
  auto bad_key = Launcher::open(config());
  ASSERT_FALSE(bad_key);
  EXPECT_TRUE(bad_key.error().is<CoreError::BadFile>());
  EXPECT_EQ(read_file_text(data() / "device.key"), "too short\n");

  // The first folder still holds the bad key, which could fail the open by itself; an empty one
  // leaves the address as the only fault.
  ScratchDir other;
  auto config = this->config();
  config.data_dir = other.path();
  config.service = "ftp://example.test/";
  auto bad_url = Launcher::open(config);
  ASSERT_FALSE(bad_url);
  EXPECT_TRUE(bad_url.error().is<CoreError::BadUrl>());
}

TEST_F(LauncherOpen, EventsReachOnlyReceiversThatExist) {
  auto launcher = Launcher::open(config());
  ASSERT_TRUE(launcher);
  (*launcher)->emit(LauncherEvent::Queue{});
  auto receiver = (*launcher)->subscribe();
  // The Queue event was sent before this receiver existed and must not be waiting in it.
  EXPECT_FALSE(receiver.try_receive());
  (*launcher)->emit(LauncherEvent::Catalog{});
  // The event was sent before this call, so the hour is only a limit; a lost event would show as a
  // hang.
  auto event = receiver.receive_for(std::chrono::hours(1), CancelToken());
  ASSERT_TRUE(event);
  EXPECT_TRUE(event->is<LauncherEvent::Catalog>());
}

TEST_F(LauncherOpen, DroppingTheLauncherEndsItsLoops) {
  auto launcher = Launcher::open(config());
  ASSERT_TRUE(launcher);
  // The latches and the counter are shared pointers copied into each loop, so they stay valid
  // however long the threads run.
  auto started = std::make_shared<std::latch>(2);
  auto ended = std::make_shared<std::latch>(2);
  auto steps = std::make_shared<std::atomic<int>>(0);
  for (int i = 0; i < 2; ++i) {
    (*launcher)->spawn_loop([=, wake = (*launcher)->worker_wake_handle()](
                                std::weak_ptr<Launcher> weak, CancelToken token) {
      started->count_down();
      // The loop ends when the wait reports false or when the launcher can no longer be locked.
      // The strong reference lasts for one step only; held across the wait, it would keep the
      // launcher alive.
      while (wake->wait(token)) {
        auto strong = weak.lock();
        if (!strong) break;
        ++*steps;
      }
      ended->count_down();
    });
  }
  // Both loops must be running before the launcher is dropped, otherwise the test would not cover
  // ending a loop in progress.
  started->wait();
  launcher->reset();
  ended->wait();
}

TEST_F(LauncherOpen, ALoopHoldingTheLastReferenceDoesNotJoinItself) {
  auto launcher = Launcher::open(config());
  ASSERT_TRUE(launcher);
  // The order is: the loop takes a strong reference, the test drops its own, then the loop lets
  // go. That makes the loop's thread the one that runs the destructor, where joining itself would
  // never return.
  auto in_step = std::make_shared<std::latch>(1);
  auto dropped = std::make_shared<std::latch>(1);
  auto ended = std::make_shared<std::latch>(1);
  (*launcher)->spawn_loop([=](std::weak_ptr<Launcher> weak, CancelToken token) {
    {
      // Taken before in_step is counted down, so the test's reset cannot be the last release.
      auto strong = weak.lock();
      in_step->count_down();
      dropped->wait();
    }  // the launcher is destroyed here, on this thread
    // The token is still usable after the launcher is gone, and destruction has cancelled it.
    EXPECT_TRUE(token.is_cancelled());
    EXPECT_FALSE(weak.lock());
    ended->count_down();
  });
  in_step->wait();
  launcher->reset();
  dropped->count_down();
  ended->wait();
}

TEST_F(LauncherOpen, FromTheEnvironment) {
  // Both default locations point into the scratch folder, so a launcher that ignored the custom
  // folder would write there and not in the user's home.
  setenv("XDG_CONFIG_HOME", (dir_ / "roaming").c_str(), 1);
  setenv("XDG_DATA_HOME", (dir_ / "local").c_str(), 1);
  std::string base = service_.base_url();
  std::string custom = (dir_ / "custom").string();
  auto launcher = launcher_from_env([&](const char* name) -> std::optional<std::string> {
    if (std::string_view(name) == "KORVANE_SERVICE") return base;
    if (std::string_view(name) == "KORVANE_DATA_DIR") return custom;
    return std::nullopt;
  });
  ASSERT_TRUE(launcher) << launcher.error().display();
  EXPECT_EQ((*launcher)->config().data_dir, dir_ / "custom" / "data");
  EXPECT_EQ((*launcher)->config().library_dir, dir_ / "custom" / "library");
  // The lookup answers just two names, so the keys fall back to the built-in one.
  EXPECT_EQ((*launcher)->config().publish_keys,
            std::vector<std::string>{std::string(builtin_publish_key)});
  EXPECT_TRUE(fs::exists(dir_ / "custom" / "data" / "device.key"));
  EXPECT_FALSE(fs::exists(dir_ / "roaming"));
}

}  // namespace
}  // namespace korvane
