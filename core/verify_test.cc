/*
 * Runs verify and repair on real install folders against a test service that serves blobs, logs
 * requests and can be told to fail, stall or cut off. The repair cases follow one path: publish
 * and install a build, damage it on disk, verify, then compare the answer, the blob requests and
 * the folder with what is expected. LongListTest rewrites state.json with a list long enough to be
 * checked during parsing, while the FindDamagedFiles cases call the checking functions directly on
 * scratch folders. Link targets lie outside the install, so a repair that wrote through a link
 * would show there.
 */
#include "core/verify.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <future>
#include <thread>

#include "core/job_fixture.h"
#include "platform/scratch_dir.h"
#include "proto/random.h"

namespace korvane {
namespace {

using namespace std::chrono_literals;
using testing::JobTest;
using testing::numbered_files;

// Shares one game, demo, between the cases. Its helpers build on each other: install leaves a
// complete 1.0 and an empty request log, version names the folder to damage, and verify runs the
// repair and collects its progress events.
class VerifyTest : public JobTest {
 protected:
  // g installed at 1.0 from `files`.
  tools::PublishedBuild install(std::vector<tools::BuildFile> files) {
    auto build = put_build("demo", "1.0", std::move(files));
    start();
    install_and_wait("demo");
    // The install's own downloads are dropped from the log, so that requests counted later belong
    // to the verify alone.
    service.clear_log();
    return build;
  }

  // Fixed at 1.0 whatever state.json says: after an update to 1.1 it still names the old folder,
  // which lets a test check that this folder is gone.
  std::filesystem::path version() const { return version_dir(folder("demo"), "1.0"); }

  // A verify repairs the one damaged file of `build` with one request that
  // goes on after the `kept` bytes of its partial blob.
  void expect_repair_resumed(const tools::PublishedBuild& build, uintmax_t kept) {
    // Requests of the interrupted attempt must not count towards the single one expected here.
    // With 10000 bytes kept, for example, that request has to carry the range "bytes=10000-". A
    // failed ASSERT leaves only this helper, and the calling test goes on.
    service.clear_log();
    auto repaired = verify();
    ASSERT_TRUE(repaired) << repaired.error().display();
    EXPECT_EQ(*repaired, 1u);
    const auto requests = service.requests("/v1/blobs/", "GET");
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].range(), "bytes=" + std::to_string(kept) + "-");
    expect_installed(folder("demo"), build);
  }

  // The launcher's verify returns its answer when the work is over, and only then are the events
  // read, until none arrives for 50 ms. They are read even when no reports are asked for;
  // otherwise they would wait in the stream and be taken for progress of the next verify. Events
  // of other kinds are dropped.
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
  // One bit changes and the length stays the same, so a check by size would miss it and only the
  // SHA-256 tells.
  flipped[100] ^= 1;
  write_file_text(version() / "f2", flipped);
  std::filesystem::remove(version() / "f3");
  // The link leads to exactly the right content, yet f3 must count as damaged, because a file is
  // read only when no link stands in its place.
  std::filesystem::create_symlink(outside / "decoy", version() / "f3");
  // The check walks the manifest's entries, not the folder, so a file the manifest does not list
  // is neither counted nor removed.
  write_file_text(version() / "extra", "not in the manifest");

  std::vector<LauncherEvent::Progress> reports;
  auto repaired = verify(&reports);
  ASSERT_TRUE(repaired) << repaired.error().display();
  EXPECT_EQ(*repaired, 3u);

  auto asked = blob_requests();
  // Both lists are sorted so that which blobs were asked for, and how often, is compared, but not
  // the order of the requests.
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
  // Each numbered file holds 2000 bytes, and the total covers the three damaged files, not the
  // five of the build.
  EXPECT_EQ(reports.back().total, 3 * 2000u);
}

TEST_F(VerifyTest, FilesOfOneContentShareOneDownload) {
  auto files = numbered_files(2);
  // The twin has the content of f1 under another path, hence the same SHA-256. Two files are
  // repaired, but one blob is requested and the progress total is 2000 bytes, not 4000.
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
  // With nothing to repair, the download step still runs on an empty list and reports once, 0 of
  // 0. The work folder is removed after it, which is how the leftover one disappears.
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
  // The mark is held by a local of Launcher::verify, so the early return on failure releases it
  // too. Were it left behind, the second verify below would be refused as busy.
  EXPECT_TRUE(launcher->lock_state()->busy.empty());

  service.clear_faults();
  auto again = verify();
  ASSERT_TRUE(again) << again.error().display();
  EXPECT_EQ(*again, 1u);
}

TEST_F(VerifyTest, PausingTheQueueNeitherStopsNorPausesARepair) {
  install(numbered_files(2));
  std::filesystem::remove(version() / "f1");
  // Holds the one blob request open for 300 ms, so that the pause below falls in the middle of the
  // download.
  service.add_fault("/v1/blobs/", tools::Fault{.stall = 300ms, .times = 1});

  auto repair = std::async(std::launch::async, [&] { return verify(); });
  ASSERT_TRUE(eventually([&] { return service.in_flight() == 1; }));
  // A verify takes its token from the launcher's closing token and not from the queue, so a pause
  // does not reach it. The single blob request at the end shows that the download was not started
  // over either.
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
  // Only f1 changes in 1.1. The verify is to wait for the game's lock and read state.json after
  // the job: it then finds 1.1 complete and answers 0, where a check of 1.0 would have found f2
  // missing and answered 1.
  files[1].content = "new content of f1";
  const auto update = put_build("demo", "1.1", files);
  reopen();
  service.add_fault("/v1/blobs/", tools::Fault{.stall = 300ms, .times = 1});
  ASSERT_TRUE(launcher->install("demo"));
  // The verify may start only once the job's download is in flight; started earlier, it could take
  // the game's lock before the job and check 1.0.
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
  // The partial blob is named by its SHA-256 inside the work folder, so a later verify that needs
  // the same blob finds it again. The failed verify returns before the step that removes the work
  // folder, which keeps it on disk.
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
  // Slows the transfer so that the launcher can be closed while the blob is still incomplete.
  service.add_fault("/v1/blobs/", tools::Fault{.rate = 32 << 10});

  auto repair = std::async(std::launch::async, [&] { return verify(); });
  ASSERT_TRUE(eventually([&] {
    std::error_code ignored;
    // The partial file may not exist yet. On an error file_size returns the largest uintmax_t,
    // which is greater than 0, so the error code has to be looked at as well.
    return std::filesystem::file_size(partial, ignored) > 0 && !ignored;
  }));
  launcher->close();
  auto stopped = repair.get();
  ASSERT_FALSE(stopped);
  EXPECT_TRUE(stopped.error().is<CoreError::Cancelled>()) << stopped.error().display();
  EXPECT_TRUE(launcher->lock_state()->busy.empty());
  // Measured after the verify has returned, when it no longer writes to the file; a size taken
  // earlier could be smaller than the offset from which the next start resumes.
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

// An install whose state.json lists thousands of files of one content
// (the build's f1) besides the launch program: enough for the files to be
// checked while the list is still being read.
class LongListTest : public VerifyTest {
 protected:
  // Checking during the parse starts only when the list has room for threads * 64 * 8 entries.
  // With the most threads, 8, that is 4096, so 6000 files pass the limit on a machine with any
  // number of processors.
  static constexpr size_t kFiles = 6000;

  // Writes the files to disk and builds the matching manifest in memory; state.json keeps the
  // small original list until a test calls store. As the thousands of files share the content of
  // f1, the service needs no further blob to repair them.
  void SetUp() override {
    VerifyTest::SetUp();
    build_ = install(numbered_files(2));
    content_ = read_file_text(version() / "f1");
    manifest_ = *parse_installed_manifest(build_.manifest);
    manifest_.files.resize(1);  // the launch program
    for (size_t i = 0; i < kFiles; ++i) {
      const std::string path = fmt::format("d/{:05}", i);
      manifest_.files.push_back(FileEntry{path, content_.size(), build_.files[1].sha256, false});
      std::filesystem::create_directories((version() / path).parent_path());
      write_file_text(version() / path, content_);
    }
  }

  // state.json holding `text` as its build's manifest.
  void store(const std::string& text) {
    // The manifest is kept in the state as text, so even text that is no valid manifest can be
    // stored, and it is refused only when a verify parses it.
    auto state = read_game_state(folder("demo"));
    ASSERT_TRUE(state && *state);
    (*state)->build.manifest = text;
    ASSERT_TRUE(write_game_state(folder("demo"), **state));
  }

  // The extra entry goes last and is not validated here, so a reader has gone through the 6001
  // good entries, and the checks may already have found damage, before it can be refused.
  std::string text_with(const FileEntry& last) const {
    Manifest manifest = manifest_;
    manifest.files.push_back(last);
    return *json::write(manifest, false);
  }

  tools::PublishedBuild build_;
  std::string content_;
  Manifest manifest_;
};

TEST_F(LongListTest, DamagedFilesAreFoundAndRepairedWithOneDownload) {
  store(*json::write(manifest_, false));
  // The three damaged files lie at positions 1, 3001 and 6000, after the launch program at 0.
  // Files are handed to the check threads in batches of 64, and 93 full batches cover 5952 of the
  // 6001; the last 49, with d/05999 among them, are handed over only by finish.
  std::filesystem::remove(version() / "d/00000");
  write_file_text(version() / "d/03000", "changed");
  const ScratchDir outside;
  write_file_text(outside / "decoy", content_);
  std::filesystem::remove(version() / "d/05999");
  std::filesystem::create_symlink(outside / "decoy", version() / "d/05999");

  auto repaired = verify();
  ASSERT_TRUE(repaired) << repaired.error().display();
  EXPECT_EQ(*repaired, 3u);
  EXPECT_EQ(blob_requests(), std::vector<std::string>{build_.files[1].sha256});
  for (const char* path : {"d/00000", "d/03000", "d/05999"}) {
    EXPECT_FALSE(std::filesystem::is_symlink(version() / path)) << path;
    EXPECT_EQ(read_file_text(version() / path), content_) << path;
  }
  auto again = verify();
  ASSERT_TRUE(again) << again.error().display();
  EXPECT_EQ(*again, 0u);
}

// A manifest refused only at its end, or a check cancelled from the start,
// while files are damaged: the refusal (it comes first) or the
// cancellation is the answer, and nothing is fetched or changed.
TEST_F(LongListTest, ALateRefusalOrACancellationUsesNothingTheChecksFound) {
  std::filesystem::remove(version() / "d/00001");
  write_file_text(version() / "d/04000", "changed");
  const std::string digest = build_.files[1].sha256;
  const std::string valid = *json::write(manifest_, false);
  struct Case {
    std::string text;
    std::string refusal;  // empty: none
  };
  const Case cases[] = {
      {text_with({"d/00010/x", 1, digest, false}), "d/00010 is a file, but d/00010/x needs it to be a folder"},
      {text_with({"D/00010", 1, digest, false}),
       "d/00010 and D/00010 differ only in letter case, which Windows and macOS cannot store"},
      {text_with({"e/x", 1, "ABC", false}), "bad SHA-256 for e/x"},
      {valid + " x", fmt::format("not a manifest: trailing characters at line 1 column {}", valid.size() + 2)},
      {valid, ""},
  };
  const auto before = testing::snapshot(folder("demo"));
  for (const Case& c : cases) {
    store(c.text);
    const auto stored = testing::snapshot(folder("demo"));
    for (const bool cancelled : {false, true}) {
      // The valid manifest without a cancellation is left out, since that verify would succeed and
      // repair the files the remaining comparisons need damaged.
      if (c.refusal.empty() && !cancelled) continue;
      CancelToken token;
      if (cancelled) token.cancel();
      VerifyProgress sink(*launcher, "demo");
      // Called below the launcher so that the test can pass a token of its own, cancelled before
      // the check begins. The manifest's error is returned before the token is looked at, so a
      // refusal is expected whether cancelled or not.
      auto answer = verify_install(launcher->engine(), folder("demo"), token, sink);
      ASSERT_FALSE(answer) << c.refusal;
      if (c.refusal.empty()) {
        EXPECT_TRUE(answer.error().is<CoreError::Cancelled>()) << answer.error().display();
      } else {
        EXPECT_EQ(answer.error().display(), "state.json: " + c.refusal) << cancelled;
      }
      EXPECT_TRUE(blob_requests().empty()) << c.refusal;
      EXPECT_EQ(testing::snapshot(folder("demo")), stored) << c.refusal;
    }
  }
  // Only state.json was rewritten here.
  auto after = testing::snapshot(folder("demo"));
  // The store calls above changed this one file, so it is taken out of both snapshots before they
  // are compared.
  after.erase("state.json");
  auto expected = before;
  expected.erase("state.json");
  EXPECT_EQ(after, expected);
}

TEST(FindDamagedFiles, OpensNoFileOnceCancelled) {
  // Every file is missing: each one looked at is damaged.
  const ScratchDir empty;
  std::vector<FileEntry> files;
  for (int i = 0; i < 1000; ++i) files.push_back({"f" + std::to_string(i), 1, std::string(64, 'a'), false});
  // The control run: a missing file has no digest and counts as damaged, whatever the entry
  // expects, so all 1000 positions come back.
  EXPECT_EQ(find_damaged_files(empty.path(), files, CancelToken()).size(), files.size());
  CancelToken cancelled;
  cancelled.cancel();
  // An unchecked file keeps its initial mark of not damaged, so a cancelled check answers an empty
  // list even though every file is missing. That is why a caller must look at the token before it
  // trusts the list.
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
  // The real files move behind the link, so their content stays right and only the way to them is
  // wrong. A rename does not copy, so both scratch folder and install must be on one file system.
  std::filesystem::rename(planted, outside / "moved");
  std::filesystem::create_directory_symlink(outside / "moved", planted);
  const auto before = testing::snapshot(outside.path());

  auto repaired = verify();
  ASSERT_TRUE(repaired) << repaired.error().display();
  // A link in place of sub damages the two files below it. In place of the version folder it keeps
  // that folder from being opened, so all four count.
  EXPECT_EQ(*repaired, whole_version ? 4u : 2u);
  EXPECT_FALSE(std::filesystem::is_symlink(planted));
  EXPECT_TRUE(std::filesystem::is_directory(planted));
  expect_installed(folder("demo"), build);
  EXPECT_EQ(testing::snapshot(outside.path()), before);
}

// Names the two cases by what the link replaces; GoogleTest allows only letters, digits and
// underscores in such a name.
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
  // The folder in the place of f1 has to be removed with its content, but the link inside it only
  // as a link: following it would delete the file kept outside.
  std::filesystem::create_directory_symlink(outside.path(), version() / "f1/inner/out");
  std::filesystem::remove_all(version() / "sub");
  write_file_text(version() / "sub", "a file where a folder belongs");
  std::filesystem::remove(version() / "f2");
  // Opening a pipe for reading waits by default until someone opens it for writing, so a check
  // that opened it like a plain file would hang here instead of failing.
  ASSERT_EQ(::mkfifo((version() / "f2").c_str(), 0644), 0);

  auto repaired = verify();
  ASSERT_TRUE(repaired) << repaired.error().display();
  // The four are f1, f2, sub/a and sub/b: the single plain file named sub makes both entries below
  // it unreachable.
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
  // The version folder cannot be opened as a folder, so each of the five files counts as damaged
  // without being looked at.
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
    // The mark lasts until the end of this block. Had it stayed, the last verify below would be
    // refused as busy before it looked for state.json.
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

TEST(FindDamagedFiles, FilesAreCheckedOnSeveralThreadsAndAnsweredInManifestOrder) {
  // How many files are checked at once: by count for many small files, by
  // size for a few large ones, never more than one per file.
  const size_t most = std::clamp<size_t>(std::thread::hardware_concurrency(), 1, 8);
  struct Case {
    size_t files;
    uint64_t size;
    size_t threads;
  };
  // Wanted threads are the larger of files / 64 and bytes / 64 MiB, the latter capped at 8: 200
  // small files give 200 / 64 = 3. Four files of 256 MiB give 16, capped to 8 and then to one per
  // file, 4. No files at all still give 1.
  for (const Case c : {Case{0, 0, 1}, Case{10, 1024, 1}, Case{200, 1024, 3}, Case{100000, 1024, 8},
                       Case{4, uint64_t{256} << 20, 4}, Case{1024, uint64_t{1} << 20, 8},
                       Case{2, uint64_t{1} << 40, 2}}) {
    // The entries share one name and have no digest, because the thread count depends only on
    // their number and sizes.
    const std::vector<FileEntry> entries(c.files, FileEntry{"f", c.size, {}, false});
    EXPECT_EQ(check_threads(entries), std::min(c.threads, std::max<size_t>(most, 1))) << c.files << " x " << c.size;
  }

  // The answer keeps the manifest's order whichever thread finished first:
  // six large files (so announced) on six threads, and 320 small ones in
  // four folders, checked in runs that keep their folder open, where one
  // folder is a link (none of its files can be read) and one is missing.
  struct Layout {
    size_t files;
    uint64_t size;
  };
  for (const Layout layout : {Layout{6, uint64_t{100} << 20}, Layout{320, 10}}) {
    ScratchDir dir;
    std::vector<FileEntry> entries;
    for (size_t i = 0; i < layout.files; ++i) {
      const std::string folder = layout.files < 10 ? "" : "d" + std::to_string(i * 4 / layout.files) + "/";
      const std::string path = fmt::format("{}f{:03}", folder, i);
      const std::string content = "content " + std::to_string(i);
      for (const auto& root : {dir.path(), dir / "real"}) {
        std::filesystem::create_directories((root / path).parent_path());
        write_file_text(root / path, content);
      }
      // The announced size differs from the few bytes written. It only steers the number of
      // threads, since a file is judged by its digest alone: six times 100 MiB asks for more than
      // six threads and is cut to one per file.
      entries.push_back(FileEntry{path, layout.size, sha256_hex(content), false});
    }
    std::vector<size_t> expected;
    for (const size_t i : {size_t{1}, size_t{4}, layout.files - 1}) {
      write_file_text(dir / entries[i].path, "changed");
      expected.push_back(i);
    }
    if (layout.files > 10) {
      std::filesystem::remove_all(dir / "d1");
      std::filesystem::create_directory_symlink(dir / "real/d1", dir / "d1");
      std::filesystem::remove_all(dir / "d2");
      // Of 320 files each folder holds 80, so d1 and d2 are positions 80 to 239. The changed files
      // 1, 4 and 319 lie in d0 and d3, so no position is listed twice.
      for (size_t i = layout.files / 4; i < layout.files * 3 / 4; ++i) expected.push_back(i);
      std::sort(expected.begin(), expected.end());
    }
    EXPECT_EQ(find_damaged_files(dir.path(), entries, CancelToken()), expected) << layout.files;
  }
}

}  // namespace
}  // namespace korvane
