#include "core/install_job.h"

#include <gtest/gtest.h>
#include <sys/mount.h>

#include <algorithm>
#include <map>
#include <functional>
#include <fstream>
#include <future>
#include <set>
#include <thread>

#include "core/apply.h"
#include "core/job_fixture.h"
#include "platform/disk_space.h"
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

  // An update of f0 after `change` damaged the installed f2: the update
  // fetches both and installs the build as signed.
  void expect_changed_file_fetched(const std::function<void(const std::filesystem::path&)>& change) {
    const auto update = installed_then_updated(numbered_files(4), 0);
    const auto install = folder("demo");
    change(version_dir(install, "1.0") / "f2");
    install_and_wait("demo");

    auto asked = blob_requests();
    std::sort(asked.begin(), asked.end());
    auto expected = std::vector<std::string>{update.files[0].sha256, update.files[2].sha256};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(asked, expected);
    expect_installed(install, update);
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
  expect_changed_file_fetched([](const std::filesystem::path& file) { write_file_text(file, "tampered"); });
}

// Only the digest tells this change: the size and the mode are the build's,
// so a file kept by a link without its digest checked would pass.
TEST_F(InstallJobTest, AnInstalledFileWithOneByteFlippedIsDownloadedNotTakenOver) {
  expect_changed_file_fetched([](const std::filesystem::path& file) {
    std::string content = read_file_text(file);
    content[content.size() / 2] ^= 0x01;
    write_file_text(file, content);
  });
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

TEST_F(InstallJobTest, AGameOutOfTheInstallsListOrTheCatalogFailsBeforeAnyFileIsTouched) {
  put_build("demo", "1.0", numbered_files(2));
  start();
  install_and_wait("demo");
  const auto install = folder("demo");
  // An up-to-date job would clear this.
  write_file_text(install / "staging.json", "left over");
  struct Case {
    const char* name;
    std::function<void(LauncherState&)> change;
    std::string error;
  };
  const Case cases[] = {
      {"left the catalog", [](LauncherState& state) { state.catalog->games.clear(); },
       "demo is not available for this computer"},
      {"out of the installs list", [](LauncherState& state) { state.installs.erase("demo"); },
       "demo is not installed"},
  };
  for (const Case& c : cases) {
    reopen();
    c.change(*launcher->lock_state());
    const auto before = snapshot(install);
    service.clear_log();
    const Status outcome = launcher->run_job("demo", CancelToken());
    ASSERT_FALSE(outcome) << c.name;
    EXPECT_EQ(outcome.error().display(), c.error) << c.name;
    EXPECT_EQ(snapshot(install), before) << c.name;
    EXPECT_TRUE(service.requests().empty()) << c.name;
  }
}

TEST_F(InstallJobTest, APathTooLongFailsTheJobBeforeAnythingIsStaged) {
  config().library_dir = library() / std::string(230, 'l');
  put_build("demo", "1.0", numbered_files(2));
  start();

  const auto received = install_and_wait("demo");
  const auto* failed = find_event(received, "failed");
  ASSERT_NE(failed, nullptr);
  const auto install = *launcher->game_dir("demo");
  EXPECT_EQ(failed->as<LauncherEvent::Failed>()->error,
            path_text(version_dir(install, "1.0") / "f0") +
                " is longer than 259 characters; choose a library folder with a shorter path");
  EXPECT_FALSE(std::filesystem::exists(install));
  EXPECT_TRUE(blob_requests().empty());
}

TEST_F(InstallJobTest, ALibraryThatIsALinkToNothingFailsNamingIt) {
  const auto gone = scratch / "unplugged";
  std::filesystem::create_directory_symlink(gone, scratch / "games");
  config().library_dir = scratch / "games";
  put_build("demo", "1.0", numbered_files(2));
  start();

  const auto received = install_and_wait("demo");
  const auto* failed = find_event(received, "failed");
  ASSERT_NE(failed, nullptr);
  EXPECT_EQ(failed->as<LauncherEvent::Failed>()->error,
            "cannot create the folder " + path_text(scratch / "games" / "demo") + ": " +
                path_text(scratch / "games") + " is a link to " + path_text(gone) + ", which is no folder");
  EXPECT_FALSE(std::filesystem::exists(gone));
  EXPECT_TRUE(blob_requests().empty());
}

TEST_F(InstallJobTest, ACancelledJobWaitsForTheGamesLockAndThenStops) {
  put_build("demo", "1.0", numbered_files(2));
  start();
  install_and_wait("demo");
  put_build("demo", "1.1", numbered_files(2, 2000, "new"));
  reopen();
  service.clear_log();

  // Held as a verify holds it while it checks the files.
  GamePermit permit = launcher->game_lock("demo")->acquire();
  CancelToken token;
  token.cancel();
  auto job = std::async(std::launch::async, [&] { return launcher->run_job("demo", token); });
  EXPECT_EQ(job.wait_for(50ms), std::future_status::timeout);
  permit.release();
  const Status outcome = job.get();
  ASSERT_FALSE(outcome);
  EXPECT_TRUE(outcome.error().is<CoreError::Cancelled>()) << outcome.error().display();
  EXPECT_TRUE(service.requests().empty());
}

TEST_F(InstallJobTest, AServiceUnreachableForTheManifestIsOfflineNotUnverified) {
  put_build("demo", "1.0", numbered_files(2));
  start();
  install_and_wait("demo");
  const auto update = put_build("demo", "1.1", numbered_files(2, 2000, "new"));
  reopen();
  service.add_fault("/" + update.manifest_url, tools::Fault{.drop_after = 0});
  const auto before = snapshot(folder("demo"));

  const Status outcome = launcher->run_job("demo", CancelToken());
  ASSERT_FALSE(outcome);
  EXPECT_TRUE(outcome.error().is<CoreError::Offline>()) << outcome.error().display();
  EXPECT_EQ(snapshot(folder("demo")), before);
}

TEST_F(InstallJobTest, AnUpdateMadeOfInstalledContentDownloadsNothing) {
  auto files = numbered_files(3);
  put_build("demo", "1.0", files);
  start();
  install_and_wait("demo");
  // Two new files with the content of one installed file.
  files.push_back({"copy-a", files[1].content, false});
  files.push_back({"sub/copy-b", files[1].content, false});
  const auto update = put_build("demo", "1.1", files);
  reopen();
  service.clear_log();

  const auto received = install_and_wait("demo");
  ASSERT_NE(find_event(received, "installed"), nullptr);
  EXPECT_TRUE(blob_requests().empty());
  std::vector<std::pair<uint64_t, uint64_t>> reports;
  for (const auto& event : received) {
    if (const auto* progress = event.as<LauncherEvent::Progress>()) {
      reports.emplace_back(progress->done, progress->total);
    }
  }
  EXPECT_EQ(reports, (std::vector<std::pair<uint64_t, uint64_t>>{{0, 0}}));
  expect_installed(folder("demo"), update);
}

ino_t inode_of(const std::filesystem::path& path) {
  struct stat info {};
  EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
  return info.st_ino;
}

TEST_F(InstallJobTest, AnUpdateTakesOverInstalledFilesWithoutCopyingThem) {
  auto files = numbered_files(5);
  put_build("demo", "1.0", files);
  start();
  install_and_wait("demo");
  const auto old_version = version_dir(folder("demo"), "1.0");
  const ino_t kept = inode_of(old_version / "f1");
  const ino_t shared = inode_of(old_version / "f3");
  files[2].exec = true;  // same content, now a program
  files.push_back({"copy-a", files[3].content, false});
  files.push_back({"sub/copy-b", files[3].content, false});
  const auto update = put_build("demo", "1.1", files);
  reopen();
  service.clear_log();

  ASSERT_NE(find_event(install_and_wait("demo"), "installed"), nullptr);
  EXPECT_TRUE(blob_requests().empty());
  const auto install = folder("demo");
  expect_installed(install, update);
  const auto version = version_dir(install, "1.1");
  EXPECT_EQ(inode_of(version / "f1"), kept);
  // Three files of one installed file's content: one takes it over, the
  // other two are copies of their own.
  std::set<ino_t> inodes;
  for (const char* path : {"f3", "copy-a", "sub/copy-b"}) inodes.insert(inode_of(version / path));
  EXPECT_EQ(inodes.size(), 3u);
  EXPECT_TRUE(inodes.contains(shared));
  for (const auto& entry : std::filesystem::recursive_directory_iterator(version)) {
    if (entry.is_regular_file()) {
      EXPECT_EQ(entry.hard_link_count(), 1u) << entry.path();
    }
  }
}

// A game started while its update was staged may have written the files the
// staged build took over from it; the staged build must come out as signed.
TEST_F(InstallJobTest, AGameStartedDuringStagingLeavesTheStagedBuildAsSigned) {
  const auto update = installed_then_updated(numbered_files(4), 3);
  const auto install = folder("demo");
  const auto build = launcher->latest_build(*launcher->lock_state(), "demo");
  ASSERT_TRUE(build);
  struct NoProgress : ProgressSink {
    void progress(uint64_t, uint64_t) override {}
  } sink;
  std::mutex apply_lock;
  int calls = 0;
  const PlayStamp stamp = [&]() -> std::optional<uint64_t> {
    if (++calls == 2) {
      // The game ran meanwhile and rewrote a file of its own in place.
      std::ofstream(version_dir(install, "1.0") / "f1", std::ios::binary | std::ios::trunc) << "saved game";
    }
    return calls == 1 ? 0 : 1;
  };
  ASSERT_TRUE(install_build(launcher->engine(), "demo", *build, install, sink, CancelToken(), apply_lock,
                            stamp));
  EXPECT_GE(calls, 2);
  const auto staged = read_staged(install);
  ASSERT_TRUE(staged && *staged);
  EXPECT_TRUE((*staged)->complete);
  for (const auto& file : update.files) {
    const auto path = staging_dir(install, "1.1") / file.path;
    EXPECT_EQ(sha256_hex(read_file_text(path)), file.sha256) << file.path;
    EXPECT_EQ(std::filesystem::hard_link_count(path), 1u) << file.path;
  }
  // f1 could not be taken from the changed installed file: downloaded.
  auto asked = blob_requests();
  std::sort(asked.begin(), asked.end());
  auto expected = std::vector<std::string>{update.files[1].sha256, update.files[3].sha256};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(asked, expected);
}

// A staging that an earlier job left for version 1.1: the update's files in
// staging/1.1 but for `missing`, under a staging.json for the same signed
// build, or for 1.1 signed again (then with stale content). The installed
// 1.0 has lost f3, so a copy of f3 could not succeed. Files in `damaged` are
// there as a power cut may leave a file renamed before its data reached the
// disk: cut short ('s'), all zeros ('z'), or with a byte flipped ('f').
struct LeftStaging {
  const char* name;
  std::vector<std::string> missing;
  bool complete;
  bool signed_again;
  enum Disk { room_for_the_missing, failing, plenty } disk;
  std::vector<std::string> fetched;  // the files whose blobs are asked for
  std::map<std::string, char> damaged = {};
};

class LeftStagingTest : public JobTest, public ::testing::WithParamInterface<LeftStaging> {};

TEST_P(LeftStagingTest, IsResumedUsedOrStagedAnew) {
  const LeftStaging& c = GetParam();
  auto files = numbered_files(4);
  put_build("demo", "1.0", files);
  start();
  install_and_wait("demo");
  files[1].content = "new content of f1";  // downloaded; f0, f2 and f3 are reusable
  const auto update = put_build("demo", "1.1", files);
  const auto install = folder("demo");
  std::filesystem::remove(version_dir(install, "1.0") / "f3");

  SignedManifest build{update.manifest, update.signature, update.notes, update.published_at};
  if (c.signed_again) {
    tools::PublishOptions options;
    options.game = "demo";
    options.version = "1.1";
    options.exe = "f0";
    options.notes = "published again";
    const auto again = tools::publish_files(files, options, service.publisher_key());
    ASSERT_TRUE(again);
    build = SignedManifest{again->manifest, again->signature, again->notes, again->published_at};
  }
  uint64_t missing_size = 0;
  for (const auto& file : files) {
    const auto path = staging_dir(install, "1.1") / file.path;
    if (std::find(c.missing.begin(), c.missing.end(), file.path) != c.missing.end()) {
      missing_size += file.content.size();
      continue;
    }
    std::filesystem::create_directories(path.parent_path());
    std::string content = c.signed_again ? "stale" : file.content;
    if (const auto damage = c.damaged.find(file.path); damage != c.damaged.end()) {
      // A damaged file counts as missing.
      missing_size += file.content.size();
      if (damage->second == 's') content.resize(content.size() / 2);
      if (damage->second == 'z') content.assign(content.size(), '\0');
      if (damage->second == 'f') content[content.size() / 3] ^= 0x20;
    }
    write_file_text(path, content);
    std::filesystem::permissions(path, file.exec ? std::filesystem::perms(0755)
                                                 : std::filesystem::perms(0644));
  }
  ASSERT_TRUE(write_staged(install, Staged{"1.1", build, c.complete}));
  switch (c.disk) {
    case LeftStaging::room_for_the_missing:
      // Exactly enough for the missing files and their tenth, far from the
      // whole build's.
      config().disk_space = std::make_shared<FixedDiskSpace>(missing_size + missing_size / 10);
      break;
    case LeftStaging::failing:
      config().disk_space = std::make_shared<FixedDiskSpace>(FixedDiskSpace::failing(EIO));
      break;
    case LeftStaging::plenty:
      break;
  }
  reopen();
  service.clear_log();

  const auto received = install_and_wait("demo");
  ASSERT_NE(find_event(received, "installed"), nullptr) << c.name;
  std::vector<std::string> expected;
  for (const auto& file : update.files) {
    if (std::find(c.fetched.begin(), c.fetched.end(), file.path) != c.fetched.end()) {
      expected.push_back(file.sha256);
    }
  }
  auto asked = blob_requests();
  std::sort(asked.begin(), asked.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(asked, expected);
  // The manifest is fetched and checked however far the staging got.
  EXPECT_EQ(service.requests("/" + update.manifest_url).size(), 1u);
  expect_installed(install, update);
}

INSTANTIATE_TEST_SUITE_P(
    Staging, LeftStagingTest,
    ::testing::Values(
        // f2 is copied from the installed build, f1 downloaded, f3 already there.
        LeftStaging{"TwoFilesMissing", {"f1", "f2"}, false, false, LeftStaging::room_for_the_missing,
                    {"f1"}},
        // Damaged files are not trusted: f1 and f3 downloaded again, f2
        // copied again from the installed build.
        LeftStaging{"DamagedFilesAreFetchedAgain", {}, false, false, LeftStaging::room_for_the_missing,
                    {"f1", "f3"}, {{"f1", 's'}, {"f2", 'f'}, {"f3", 'z'}}},
        // The write of complete true had failed: every file is in place.
        LeftStaging{"AllInPlaceButNotMarkedComplete", {}, false, false,
                    LeftStaging::room_for_the_missing, {}},
        // Complete: no disk check, no copy, no download.
        LeftStaging{"Complete", {}, true, false, LeftStaging::failing, {}},
        // Cleared and staged from scratch: f1 and f3 downloaded, the rest copied.
        LeftStaging{"SignedAgain", {}, true, true, LeftStaging::plenty, {"f1", "f3"}}),
    [](const auto& info) { return std::string(info.param.name); });

// What the service answers at the manifest address of the catalog's build.
enum class Served {
  wrong_signature,
  another_platform,
  another_version,
  not_a_manifest,
  no_trusted_key
};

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
      case Served::no_trusted_key:
        // The right build, but the launcher that opens next trusts no key.
        config().publish_keys.clear();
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
                                   "NotAManifest", "NoTrustedKey"};
  return names[static_cast<int>(info.param)];
}

INSTANTIATE_TEST_SUITE_P(Manifests, UnverifiedTest,
                         ::testing::Values(Served::wrong_signature, Served::another_platform,
                                           Served::another_version, Served::not_a_manifest,
                                           Served::no_trusted_key),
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

// The file operations of a switch-over that, before its rename, waits for
// the install job to clear the staged build it is about to move: for the
// clearing to begin (staging.json gone, given `grace` to happen), then for
// it to be inside the staged folder.
class SwitchOverDuringAClearing : public FilePort {
 public:
  SwitchOverDuringAClearing(std::filesystem::path install, std::vector<std::filesystem::path> staged,
                            Duration grace)
      : install_(std::move(install)), staged_(std::move(staged)), grace_(grace) {}

  Status rename_durably(const std::filesystem::path& from,
                        const std::filesystem::path& to) override {
    const bool clearing = wait_until(grace_, [&] {
      return !std::filesystem::exists(install_ / "staging.json");
    });
    if (clearing) {
      wait_until(std::chrono::seconds(5), [&] {
        return !std::all_of(staged_.begin(), staged_.end(),
                            [](const auto& file) { return std::filesystem::exists(file); });
      });
    }
    return FilePort::rename_durably(from, to);
  }

 private:
  static bool wait_until(Duration limit, const std::function<bool()>& done) {
    const auto deadline = Clock::now() + limit;
    while (!done()) {
      if (Clock::now() > deadline) return false;
      std::this_thread::yield();
    }
    return true;
  }

  std::filesystem::path install_;
  std::vector<std::filesystem::path> staged_;
  Duration grace_;
};

// A complete staged 2.0 waits for the game's exit while the catalog has moved
// on: to a newer 3.0 (true), or back to the installed 1.0 (false). The job
// clears the superseded staging as the switch-over of the exit (under the
// apply lock) moves it into versions/: the two must not overlap, or the
// removal empties the build that state.json then names.
class SupersededStagingTest : public JobTest, public ::testing::WithParamInterface<bool> {};

TEST_P(SupersededStagingTest, ItsClearingExcludesTheSwitchOver) {
  const bool newer = GetParam();
  const auto first = numbered_files(2);
  put_build("demo", "1.0", first);
  start();
  install_and_wait("demo");
  auto files = numbered_files(1, 2000, "two");
  for (int i = 0; i < 2000; ++i) files.push_back({"many/" + std::to_string(i), "same", false});
  const auto staged = put_build("demo", "2.0", files);
  if (newer) {
    put_build("demo", "3.0", numbered_files(2, 2000, "three"));
    // The job stops at its first blob, leaving the install as the two left it.
    service.add_fault("/v1/blobs/", tools::Fault{.status = 404});
  } else {
    put_build("demo", "1.0", first);
  }
  reopen();

  const auto install = folder("demo");
  std::vector<std::filesystem::path> samples;
  for (const auto& file : staged.files) {
    const auto path = staging_dir(install, "2.0") / file.path;
    std::filesystem::create_directories(path.parent_path());
    write_file_text(path, file.path == "f0" ? files[0].content : "same");
    if (samples.size() < 40 && file.path.starts_with("many/")) samples.push_back(path);
  }
  ASSERT_TRUE(write_staged(install, Staged{"2.0",
                                           SignedManifest{staged.manifest, staged.signature,
                                                          staged.notes, staged.published_at},
                                           true}));

  SwitchOverDuringAClearing port(install, samples, 300ms);
  std::future<Status> job;
  Result<std::optional<std::string>> applied = std::nullopt;
  {
    std::lock_guard apply(launcher->apply_lock());
    job = std::async(std::launch::async, [&] { return launcher->run_job("demo", CancelToken()); });
    applied = apply_staged(install, 1700000000, port);
  }
  const Status outcome = job.get();
  if (newer) {
    ASSERT_FALSE(outcome);
    EXPECT_TRUE(outcome.error().is<CoreError::Service>()) << outcome.error().display();
  } else {
    EXPECT_TRUE(outcome) << outcome.error().display();
  }

  ASSERT_TRUE(applied) << applied.error().display();
  EXPECT_EQ(*applied, std::optional<std::string>("2.0"));
  EXPECT_EQ((*read_game_state(install))->version, "2.0");
  size_t intact = 0;
  for (const auto& file : staged.files) {
    const auto path = version_dir(install, "2.0") / file.path;
    if (std::filesystem::exists(path) && sha256_hex(read_file_text(path)) == file.sha256) ++intact;
  }
  EXPECT_EQ(intact, staged.files.size());
}

INSTANTIATE_TEST_SUITE_P(CatalogMovedOn, SupersededStagingTest, ::testing::Bool(),
                         [](const auto& info) {
                           return std::string(info.param ? "ToANewerBuild" : "BackToTheInstalledOne");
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
  // Nothing staged shares its data with the build that is running.
  for (const auto& entry : std::filesystem::recursive_directory_iterator(staging_dir(install, "1.1"))) {
    if (entry.is_regular_file()) {
      EXPECT_EQ(entry.hard_link_count(), 1u) << entry.path();
    }
  }

  ASSERT_TRUE(launcher->stop("demo"));
  const auto installed = wait_for_event("installed");
  ASSERT_TRUE(installed);
  EXPECT_EQ(installed->as<LauncherEvent::Installed>()->version, "1.1");
  EXPECT_EQ((*read_game_state(install))->version, "1.1");
  expect_installed(install, update);
}

}  // namespace
}  // namespace korvane
