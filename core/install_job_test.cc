#include "core/install_job.h"

#include <gtest/gtest.h>
#include <sys/mount.h>

#include <algorithm>

#include "core/job_fixture.h"
#include "proto/random.h"

namespace korvane {
namespace {

using namespace std::chrono_literals;
using testing::JobTest;
using testing::numbered_files;
using testing::snapshot;

const LauncherEvent* find_event(const std::vector<LauncherEvent>& received, std::string_view tag) {
  for (const auto& event : received) {
    if (testing::event_tag(event) == tag) return &event;
  }
  return nullptr;
}

std::string random_text(size_t size) {
  const auto bytes = random_bytes(size);
  return std::string(bytes.begin(), bytes.end());
}

class InstallJobTest : public JobTest {
 protected:
  // demo installed at 1.0 from `files`; then the catalog's build is 1.1, in
  // which the file at `changed` has new content. Answers the 1.1 build.
  tools::PublishedBuild installed_then_updated(std::vector<tools::BuildFile> files,
                                               size_t changed) {
    put_build("demo", "1.0", files);
    start();
    install_and_wait("demo");
    files[changed].content = "changed content of " + files[changed].path;
    auto update = put_build("demo", "1.1", files);
    reopen();
    service.clear_log();
    return update;
  }
};

TEST_F(InstallJobTest, FreshInstallPlacesEveryFileAndCleansUp) {
  auto files = numbered_files(4);
  files.push_back({"data/levels/one.bin", random_text(70000), false});
  files.push_back({"data/copy-of-f1", files[1].content, false});  // one blob, two files
  const auto build = put_build("demo", "1.0", files);
  start();

  const auto received = install_and_wait("demo");
  EXPECT_EQ(tags_folded(received),
            (std::vector<std::string>{"queue", "progress", "installed", "queue"}));
  const auto* installed = find_event(received, "installed")->as<LauncherEvent::Installed>();
  EXPECT_EQ(installed->game, "demo");
  EXPECT_EQ(installed->version, "1.0");

  const auto install = folder("demo");
  auto state = read_game_state(install);
  ASSERT_TRUE(state && *state);
  EXPECT_EQ((*state)->version, "1.0");
  expect_installed(install, build);
  for (const char* leftover : {"staging", "downloads", "staging.json", "repair"}) {
    EXPECT_FALSE(std::filesystem::exists(install / leftover)) << leftover;
  }
  // Five distinct contents, each asked for once.
  EXPECT_EQ(blob_requests().size(), 5u);
  EXPECT_TRUE(launcher->queue().empty());
}

TEST_F(InstallJobTest, UpdateFetchesOnlyTheChangedBlobs) {
  const auto update = installed_then_updated(numbered_files(10), 3);
  const auto received = install_and_wait("demo");
  ASSERT_NE(find_event(received, "installed"), nullptr);

  EXPECT_EQ(blob_requests(), std::vector<std::string>{update.files[3].sha256});
  const auto install = folder("demo");
  expect_installed(install, update);
  EXPECT_EQ((*read_game_state(install))->version, "1.1");
  std::vector<std::string> versions;
  for (const auto& entry : std::filesystem::directory_iterator(install / "versions")) {
    versions.push_back(entry.path().filename().string());
  }
  EXPECT_EQ(versions, std::vector<std::string>{"1.1"});
}

TEST_F(InstallJobTest, AnInstalledFileThatChangedIsDownloadedInstead) {
  const auto update = installed_then_updated(numbered_files(4), 0);
  const auto install = folder("demo");
  write_file_text(version_dir(install, "1.0") / "f2", "tampered");
  install_and_wait("demo");

  auto asked = blob_requests();
  std::sort(asked.begin(), asked.end());
  auto expected = std::vector<std::string>{update.files[0].sha256, update.files[2].sha256};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(asked, expected);
  expect_installed(install, update);
}

TEST_F(InstallJobTest, AGameAlreadyUpToDateClearsStagingWithoutTheService) {
  put_build("demo", "1.0", numbered_files(2));
  start();
  install_and_wait("demo");
  const auto install = folder("demo");
  std::filesystem::create_directories(install / "staging" / "0.9");
  write_file_text(install / "staging.json", "left over");
  std::filesystem::create_directories(install / "downloads");

  service.clear_log();
  const auto received = install_and_wait("demo");
  EXPECT_EQ(tags_folded(received), (std::vector<std::string>{"queue", "queue"}));
  EXPECT_TRUE(service.requests().empty());
  for (const char* leftover : {"staging", "downloads", "staging.json"}) {
    EXPECT_FALSE(std::filesystem::exists(install / leftover)) << leftover;
  }
}

// What the service answers at the manifest address of the catalog's build.
enum class Served { wrong_signature, another_platform, another_version, not_a_manifest };

class UnverifiedTest : public JobTest, public ::testing::WithParamInterface<Served> {
 protected:
  tools::PublishedBuild put(const std::string& version, const std::string& platform) {
    return put_build("demo", version, numbered_files(3, 100, version), platform);
  }

  std::string served(const tools::PublishedBuild& wanted) {
    auto answer = wanted;
    switch (GetParam()) {
      case Served::wrong_signature:
        answer.signature =
            tools::PublisherKey::generate().sign(tools::manifest_message(wanted.manifest));
        break;
      case Served::another_platform:
        answer = put("1.1", "windows-x86_64");
        break;
      case Served::another_version: {
        tools::PublishOptions options;
        options.game = "demo";
        options.version = "1.2";
        options.exe = "f0";
        answer = *tools::publish_files(numbered_files(3, 100, "1.2"), options,
                                       service.publisher_key());
        break;
      }
      case Served::not_a_manifest:
        answer.manifest = "{\"format\":1}";
        answer.signature = service.publisher_key().sign(tools::manifest_message(answer.manifest));
        break;
    }
    return answer.signed_manifest_json();
  }
};

TEST_P(UnverifiedTest, FailsAndLeavesTheInstallFolderAsItWas) {
  put("1.0", "linux-x86_64");
  start();
  install_and_wait("demo");
  const auto install = folder("demo");
  // A partial staging of an earlier attempt must survive too.
  std::filesystem::create_directories(install / "downloads");
  write_file_text(install / "downloads" / "abc.part", "partial");

  const auto wanted = put("1.1", "linux-x86_64");
  service.put_manifest(wanted.manifest_url, served(wanted));
  reopen();
  const auto before = snapshot(install);
  service.clear_log();

  const auto received = install_and_wait("demo");
  const auto* failed = find_event(received, "failed");
  ASSERT_NE(failed, nullptr);
  EXPECT_EQ(failed->as<LauncherEvent::Failed>()->error,
            "this update of demo (1.1) could not be verified");
  EXPECT_EQ(snapshot(install), before);
  EXPECT_TRUE(blob_requests().empty());
  EXPECT_EQ(launcher->lock_state()->unverified.at("demo"), "1.1");
}

std::string served_name(const ::testing::TestParamInfo<Served>& info) {
  constexpr const char* names[] = {"WrongSignature", "AnotherPlatform", "AnotherVersion",
                                   "NotAManifest"};
  return names[static_cast<int>(info.param)];
}

INSTANTIATE_TEST_SUITE_P(Manifests, UnverifiedTest,
                         ::testing::Values(Served::wrong_signature, Served::another_platform,
                                           Served::another_version, Served::not_a_manifest),
                         served_name);

// The free-space check refuses a build that cannot fit; a disk that fills
// up while the blobs arrive (the check was told there was room) ends the
// same way, as a full disk and not as a failed download.
class FullLibraryTest : public JobTest, public ::testing::WithParamInterface<bool> {};

TEST_P(FullLibraryTest, PausesTheQueueAndTheStagingResumes) {
  SmallFilesystem small(256 * 1024);
  if (!small.mounted()) GTEST_SKIP() << "tmpfs cannot be mounted here";
  config().library_dir = small / "library";
  const bool check_misled = GetParam();
  if (check_misled) config().disk_space = std::make_shared<FixedDiskSpace>(uint64_t{1} << 40);
  std::vector<tools::BuildFile> files{{"game", "run", true},
                                      {"big", random_text(600 * 1024), false}};
  const auto build = put_build("demo", "1.0", files);
  start();

  const auto received = install_and_wait("demo");
  const auto* full = find_event(received, "disk_full");
  ASSERT_NE(full, nullptr);
  if (!check_misled) {
    EXPECT_TRUE(full->as<LauncherEvent::DiskFull>()->message.starts_with("not enough disk space: "));
  }
  EXPECT_EQ(find_event(received, "failed"), nullptr);
  EXPECT_TRUE(launcher->is_paused());
  EXPECT_EQ(launcher->queue(), std::vector<std::string>{"demo"});
  const auto install = *launcher->game_dir("demo");
  auto staged = read_staged(install);
  ASSERT_TRUE(staged && *staged);
  EXPECT_FALSE((*staged)->complete);
  EXPECT_EQ((*staged)->version, "1.0");

  // With room made, resuming the queue finishes the same staging.
  ASSERT_EQ(::mount("tmpfs", small.path().c_str(), "tmpfs", MS_REMOUNT, "size=8388608"), 0);
  launcher->resume();
  ASSERT_TRUE(wait_for_event("installed"));
  expect_installed(install, build);
}

INSTANTIATE_TEST_SUITE_P(SmallTmpfs, FullLibraryTest, ::testing::Values(false, true),
                         [](const auto& info) {
                           return std::string(info.param ? "FillsUpDuringTheDownload"
                                                         : "RefusedByTheSpaceCheck");
                         });

TEST_F(InstallJobTest, ARunningGameGetsReadyAndTheBuildIsAppliedWhenItExits) {
  auto files = numbered_files(3);
  files[0].content = "#!/bin/sh\nexec sleep 60\n";
  const auto update = installed_then_updated(files, 1);
  ASSERT_TRUE(launcher->play("demo"));
  ASSERT_TRUE(wait_for_event("started"));

  const auto received = install_and_wait("demo");
  EXPECT_EQ(find_event(received, "installed"), nullptr);
  const auto* ready = find_event(received, "ready");
  ASSERT_NE(ready, nullptr);
  EXPECT_EQ(ready->as<LauncherEvent::Ready>()->version, "1.1");
  const auto install = folder("demo");
  EXPECT_EQ((*read_game_state(install))->version, "1.0");
  EXPECT_TRUE((*read_staged(install))->complete);

  ASSERT_TRUE(launcher->stop("demo"));
  const auto installed = wait_for_event("installed");
  ASSERT_TRUE(installed);
  EXPECT_EQ(installed->as<LauncherEvent::Installed>()->version, "1.1");
  EXPECT_EQ((*read_game_state(install))->version, "1.1");
  expect_installed(install, update);
}

}  // namespace
}  // namespace korvane
