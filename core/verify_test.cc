#include "core/verify.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <future>

#include "core/job_fixture.h"
#include "proto/random.h"

namespace korvane {
namespace {

using namespace std::chrono_literals;
using testing::JobTest;
using testing::numbered_files;

class VerifyTest : public JobTest {
 protected:
  // g installed at 1.0 from `files`.
  tools::PublishedBuild install(std::vector<tools::BuildFile> files) {
    auto build = put_build("demo", "1.0", std::move(files));
    start();
    install_and_wait("demo");
    service.clear_log();
    return build;
  }

  std::filesystem::path version() const { return version_dir(folder("demo"), "1.0"); }

  // A verify repairs the one damaged file of `build` with one request that
  // goes on after the `kept` bytes of its partial blob.
  void expect_repair_resumed(const tools::PublishedBuild& build, uintmax_t kept) {
    service.clear_log();
    auto repaired = verify();
    ASSERT_TRUE(repaired) << repaired.error().display();
    EXPECT_EQ(*repaired, 1u);
    const auto requests = service.requests("/v1/blobs/", "GET");
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].range(), "bytes=" + std::to_string(kept) + "-");
    expect_installed(folder("demo"), build);
  }

  Result<uint64_t> verify(std::vector<LauncherEvent::Progress>* reports = nullptr) {
    VerifyProgress sink(*launcher, "demo");
    auto answer = launcher->verify("demo", sink);
    CancelToken never;
    while (auto event = events->receive_for(50ms, never)) {
      if (const auto* progress = event->as<LauncherEvent::Progress>(); progress && reports) {
        reports->push_back(*progress);
      }
    }
    return answer;
  }
};

TEST_F(VerifyTest, RepairsMissingChangedAndLinkedFilesWithOneRequestPerBlob) {
  const auto files = numbered_files(5);
  const auto build = install(files);
  const ScratchDir outside;
  write_file_text(outside / "decoy", files[3].content);  // right content, behind a link

  std::filesystem::remove(version() / "f1");
  std::string flipped = read_file_text(version() / "f2");
  flipped[100] ^= 1;
  write_file_text(version() / "f2", flipped);
  std::filesystem::remove(version() / "f3");
  std::filesystem::create_symlink(outside / "decoy", version() / "f3");
  write_file_text(version() / "extra", "not in the manifest");

  std::vector<LauncherEvent::Progress> reports;
  auto repaired = verify(&reports);
  ASSERT_TRUE(repaired) << repaired.error().display();
  EXPECT_EQ(*repaired, 3u);

  auto asked = blob_requests();
  std::sort(asked.begin(), asked.end());
  std::vector<std::string> expected{build.files[1].sha256, build.files[2].sha256,
                                    build.files[3].sha256};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(asked, expected);
  expect_installed(folder("demo"), build);
  EXPECT_EQ(read_file_text(outside / "decoy"), files[3].content);
  EXPECT_EQ(read_file_text(version() / "extra"), "not in the manifest");
  EXPECT_FALSE(std::filesystem::exists(folder("demo") / "repair"));

  ASSERT_FALSE(reports.empty());
  EXPECT_EQ(reports.front().done, 0u);
  EXPECT_EQ(reports.back().done, reports.back().total);
  EXPECT_EQ(reports.back().total, 3 * 2000u);
}

TEST_F(VerifyTest, FilesOfOneContentShareOneDownload) {
  auto files = numbered_files(2);
  files.push_back({"sub/twin", files[1].content, false});
  const auto build = install(files);
  std::filesystem::remove(version() / "f1");
  std::filesystem::remove_all(version() / "sub");

  std::vector<LauncherEvent::Progress> reports;
  auto repaired = verify(&reports);
  ASSERT_TRUE(repaired) << repaired.error().display();
  EXPECT_EQ(*repaired, 2u);
  EXPECT_EQ(blob_requests(), std::vector<std::string>{build.files[1].sha256});
  ASSERT_FALSE(reports.empty());
  EXPECT_EQ(reports.back().total, 2000u);
  expect_installed(folder("demo"), build);
}

TEST_F(VerifyTest, NothingDamagedAnswersZeroAndSendsNothing) {
  install(numbered_files(3));
  std::filesystem::create_directories(folder("demo") / "repair");  // left by a failed repair

  std::vector<LauncherEvent::Progress> reports;
  auto repaired = verify(&reports);
  ASSERT_TRUE(repaired) << repaired.error().display();
  EXPECT_EQ(*repaired, 0u);
  EXPECT_TRUE(service.requests().empty());
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].done, 0u);
  EXPECT_EQ(reports[0].total, 0u);
  EXPECT_FALSE(std::filesystem::exists(folder("demo") / "repair"));
}

TEST_F(VerifyTest, AFailedRepairKeepsItsWorkAndClearsTheBusyMark) {
  install(numbered_files(2));
  std::filesystem::remove(version() / "f1");
  service.add_fault("/v1/blobs/", tools::Fault{.status = 404, .error = "not_found"});

  auto repaired = verify();
  ASSERT_FALSE(repaired);
  EXPECT_TRUE(repaired.error().is<CoreError::Service>()) << repaired.error().display();
  EXPECT_TRUE(launcher->lock_state()->busy.empty());

  service.clear_faults();
  auto again = verify();
  ASSERT_TRUE(again) << again.error().display();
  EXPECT_EQ(*again, 1u);
}

TEST_F(VerifyTest, PausingTheQueueNeitherStopsNorPausesARepair) {
  install(numbered_files(2));
  std::filesystem::remove(version() / "f1");
  service.add_fault("/v1/blobs/", tools::Fault{.stall = 300ms, .times = 1});

  auto repair = std::async(std::launch::async, [&] { return verify(); });
  ASSERT_TRUE(eventually([&] { return service.in_flight() == 1; }));
  launcher->pause();
  auto repaired = repair.get();
  ASSERT_TRUE(repaired) << repaired.error().display();
  EXPECT_EQ(*repaired, 1u);
  EXPECT_EQ(blob_requests().size(), 1u);
}

TEST_F(VerifyTest, StartedDuringAnInstallJobItWaitsAndChecksTheBuildTheJobLeft) {
  auto files = numbered_files(3);
  install(files);
  // Damage the installed 1.0: a verify that did not wait would find it.
  std::filesystem::remove(version() / "f2");
  files[1].content = "new content of f1";
  const auto update = put_build("demo", "1.1", files);
  reopen();
  service.add_fault("/v1/blobs/", tools::Fault{.stall = 300ms, .times = 1});
  ASSERT_TRUE(launcher->install("demo"));
  ASSERT_TRUE(eventually([&] { return service.in_flight() == 1; }));

  auto check = std::async(std::launch::async, [&] {
    VerifyProgress sink(*launcher, "demo");
    return launcher->verify("demo", sink);
  });
  auto checked = check.get();
  ASSERT_TRUE(checked) << checked.error().display();
  EXPECT_EQ(*checked, 0u);
  EXPECT_EQ((*read_game_state(folder("demo")))->version, "1.1");
  EXPECT_FALSE(std::filesystem::exists(version()));
  expect_installed(folder("demo"), update);
}

TEST_F(VerifyTest, AnUnreachableServiceEndsTheRepairOfflineAndTheNextOneResumes) {
  const auto noise = random_bytes(200000);
  const auto build = install({{"f0", "run", true}, {"big", std::string(noise.begin(), noise.end())}});
  std::filesystem::remove(version() / "big");
  // Every attempt, the retries' included, is cut off early.
  service.add_fault("/v1/blobs/", tools::Fault{.drop_after = 10000});

  auto failed = verify();
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().is<CoreError::Offline>()) << failed.error().display();
  const auto big = std::find_if(build.files.begin(), build.files.end(),
                                [](const auto& file) { return file.path == "big"; });
  const auto partial = partial_path(folder("demo") / "repair", big->sha256);
  ASSERT_TRUE(std::filesystem::exists(partial));
  const auto kept = std::filesystem::file_size(partial);
  EXPECT_GT(kept, 0u);

  service.clear_faults();
  expect_repair_resumed(build, kept);
  EXPECT_FALSE(std::filesystem::exists(folder("demo") / "repair"));
}

TEST_F(VerifyTest, TheProgramsEndStopsARepairAndTheNextStartResumesIt) {
  const auto noise = random_bytes(400000);
  const auto build = install({{"f0", "run", true}, {"big", std::string(noise.begin(), noise.end())}});
  std::filesystem::remove(version() / "big");
  const auto big = std::find_if(build.files.begin(), build.files.end(),
                                [](const auto& file) { return file.path == "big"; });
  const auto partial = partial_path(folder("demo") / "repair", big->sha256);
  service.add_fault("/v1/blobs/", tools::Fault{.rate = 32 << 10});

  auto repair = std::async(std::launch::async, [&] { return verify(); });
  ASSERT_TRUE(eventually([&] {
    std::error_code ignored;
    return std::filesystem::file_size(partial, ignored) > 0 && !ignored;
  }));
  launcher->close();
  auto stopped = repair.get();
  ASSERT_FALSE(stopped);
  EXPECT_TRUE(stopped.error().is<CoreError::Cancelled>()) << stopped.error().display();
  EXPECT_TRUE(launcher->lock_state()->busy.empty());
  const auto kept = std::filesystem::file_size(partial);
  EXPECT_GT(kept, 0u);

  // Asked for once the end has begun, a verify checks and fetches nothing.
  service.clear_log();
  auto late = verify();
  ASSERT_FALSE(late);
  EXPECT_TRUE(late.error().is<CoreError::Cancelled>()) << late.error().display();
  EXPECT_TRUE(blob_requests().empty());

  service.clear_faults();
  reopen();
  expect_repair_resumed(build, kept);
}

TEST(FindDamagedFiles, OpensNoFileOnceCancelled) {
  // Every file is missing: each one looked at is damaged.
  const ScratchDir empty;
  std::vector<FileEntry> files;
  for (int i = 0; i < 1000; ++i) files.push_back({"f" + std::to_string(i), 1, std::string(64, 'a'), false});
  EXPECT_EQ(find_damaged_files(empty.path(), files, CancelToken()).size(), files.size());
  CancelToken cancelled;
  cancelled.cancel();
  EXPECT_EQ(find_damaged_files(empty.path(), files, cancelled), std::vector<size_t>{});
}

// A folder link planted in place of a folder of the build (false) or of the
// version folder itself (true), pointing at the right files elsewhere.
class PlantedFolderLinkTest : public VerifyTest, public ::testing::WithParamInterface<bool> {};

TEST_P(PlantedFolderLinkTest, FilesBehindItAreRepairedIntoRealFolders) {
  auto files = numbered_files(2);
  files.push_back({"sub/a", "content of a", false});
  files.push_back({"sub/b", "content of b", false});
  const auto build = install(files);
  const bool whole_version = GetParam();
  const auto planted = whole_version ? version() : version() / "sub";
  const ScratchDir outside;
  std::filesystem::rename(planted, outside / "moved");
  std::filesystem::create_directory_symlink(outside / "moved", planted);
  const auto before = testing::snapshot(outside.path());

  auto repaired = verify();
  ASSERT_TRUE(repaired) << repaired.error().display();
  EXPECT_EQ(*repaired, whole_version ? 4u : 2u);
  EXPECT_FALSE(std::filesystem::is_symlink(planted));
  EXPECT_TRUE(std::filesystem::is_directory(planted));
  expect_installed(folder("demo"), build);
  EXPECT_EQ(testing::snapshot(outside.path()), before);
}

INSTANTIATE_TEST_SUITE_P(Planted, PlantedFolderLinkTest, ::testing::Bool(), [](const auto& info) {
  return std::string(info.param ? "AsTheVersionFolder" : "InsideTheVersionFolder");
});

// Entries that no rename can replace: a folder in a file's place (with a
// link inside it), a plain file in place of a folder or of the version folder,
// a pipe in a file's place. Each is removed beneath the install folder and the
// files repaired, once and for good.
TEST_F(VerifyTest, WhatStandsInADamagedFilesWayIsRemovedAndTheFileRepaired) {
  auto files = numbered_files(3);
  files.push_back({"sub/a", "content of a", false});
  files.push_back({"sub/b", "content of b", false});
  const auto build = install(files);
  const ScratchDir outside;
  write_file_text(outside / "keep", "kept");
  const auto before = testing::snapshot(outside.path());

  std::filesystem::remove(version() / "f1");
  std::filesystem::create_directories(version() / "f1/inner");
  write_file_text(version() / "f1/inner/x", "x");
  std::filesystem::create_directory_symlink(outside.path(), version() / "f1/inner/out");
  std::filesystem::remove_all(version() / "sub");
  write_file_text(version() / "sub", "a file where a folder belongs");
  std::filesystem::remove(version() / "f2");
  ASSERT_EQ(::mkfifo((version() / "f2").c_str(), 0644), 0);

  auto repaired = verify();
  ASSERT_TRUE(repaired) << repaired.error().display();
  EXPECT_EQ(*repaired, 4u);
  expect_installed(folder("demo"), build);
  EXPECT_EQ(testing::snapshot(outside.path()), before);
  EXPECT_FALSE(std::filesystem::exists(folder("demo") / "repair"));

  auto again = verify();
  ASSERT_TRUE(again) << again.error().display();
  EXPECT_EQ(*again, 0u);

  // A plain file in place of the version folder itself.
  std::filesystem::remove_all(version());
  write_file_text(version(), "a file where the build belongs");
  auto whole = verify();
  ASSERT_TRUE(whole) << whole.error().display();
  EXPECT_EQ(*whole, files.size());
  expect_installed(folder("demo"), build);
}

TEST_F(VerifyTest, RefusesWhatItCannotCheck) {
  install(numbered_files(2));

  // Not in the installs list.
  VerifyProgress sink(*launcher, "other");
  auto other = launcher->verify("other", sink);
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().display(), "other is not installed");

  // Running, then busy.
  launcher->lock_state()->running.insert("demo");
  auto running = verify();
  ASSERT_FALSE(running);
  EXPECT_TRUE(running.error().is<CoreError::GameRunning>());
  launcher->lock_state()->running.erase("demo");
  {
    auto busy = launcher->mark_busy("demo");
    ASSERT_TRUE(busy);
    auto refused = verify();
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().is<CoreError::Busy>());
  }

  // In the installs list but never installed: the folder's path is named.
  std::filesystem::remove(folder("demo") / "state.json");
  auto never = verify();
  ASSERT_FALSE(never);
  EXPECT_EQ(never.error().display(), path_text(folder("demo")) + " is not installed");
}

}  // namespace
}  // namespace korvane
