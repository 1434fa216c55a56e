// The fault matrix: every fault the service can show while blobs travel, and
// a disk that fills up, each alone, through Launcher::install (queue, job,
// switch-over). Each install ends correct, or with the error the fault calls
// for, after which a later job resumes and completes. Then hostile catalog
// ids and links planted in install folders: nothing leaves the library.
#include <gtest/gtest.h>
#include <sys/mount.h>

#include <algorithm>

#include "core/job_fixture.h"
#include "platform/disk_space.h"

namespace korvane {
namespace {

using namespace std::chrono_literals;
using testing::CatalogGame;
using testing::JobTest;
using testing::snapshot;
namespace fs = std::filesystem;

// Content that zstd barely shrinks, so blobs keep their size.
std::string noise(size_t size, uint32_t seed) {
  std::string out(size, '\0');
  uint64_t x = 0x9E3779B97F4A7C15ull ^ seed;
  for (char& c : out) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    c = static_cast<char>(x);
  }
  return out;
}

// Five blobs: the launch program, three of about 60-200 KB and one of
// 1.5 MB in several frames; one content under two paths.
std::vector<tools::BuildFile> matrix_files() {
  std::vector<tools::BuildFile> files{{"bin/run", "#!/bin/sh\n", true}};
  for (uint32_t i = 0; i < 3; ++i) {
    files.push_back({"data/part" + std::to_string(i), noise(60000 + 70000 * i, i), false});
  }
  files.push_back({"data/big", noise(1500000, 9), false});
  files.push_back({"data/copy-of-part0", files[1].content, false});
  return files;
}

struct FaultCase {
  std::string name;
  std::vector<tools::Fault> faults;  // rules in order: the first that applies wins
  // What the display text of a failed first job starts with; a later job
  // (faults gone) then completes.
  std::string first_error = "";
  // The event of the first job's outcome besides installed: failed,
  // disk_full or offline.
  std::string outcome = "installed";
  // A request after the fault resumed with a Range header.
  bool resumes = false;
  // The faults hit only the largest blob's requests.
  bool big_blob_only = false;
};

void PrintTo(const FaultCase& c, std::ostream* out) { *out << c.name; }

class FaultMatrix : public JobTest, public ::testing::WithParamInterface<FaultCase> {
 protected:
  void SetUp() override {
    JobTest::SetUp();
    // Short enough that a stall costs little, long enough that no answer of a
    // loaded machine runs into it; the stalls below last far longer.
    config().http.read_timeout = 2s;
    config().blob_retry.delay = 2ms;
  }
};

TEST_P(FaultMatrix, EndsCorrectOrWithItsErrorAndALaterJobCompletes) {
  const FaultCase& c = GetParam();
  const auto build = put_build("demo", "1.0", matrix_files());
  start();
  std::string path = "/v1/blobs/";
  if (c.big_blob_only) {
    path += std::find_if(build.files.begin(), build.files.end(), [](const auto& f) { return f.path == "data/big"; })
                ->sha256;
  }
  std::vector<int> rules;
  for (const auto& fault : c.faults) rules.push_back(service.add_fault(path, fault));

  ASSERT_TRUE(launcher->install("demo"));
  std::vector<std::string> before;
  const auto outcome = wait_for_event(c.outcome, &before);
  ASSERT_TRUE(outcome) << c.name;
  if (const auto* failed = outcome->as<LauncherEvent::Failed>()) {
    EXPECT_TRUE(failed->error.starts_with(c.first_error)) << failed->error;
  }
  for (const int rule : rules) EXPECT_GT(service.fault_hits(rule), 0u) << c.name;
  const auto install = folder("demo");

  if (c.outcome != "installed") {
    if (c.outcome != "offline") {
      // Whatever the job placed stays for the next one. (After offline the
      // worker is already trying again.)
      auto staged = read_staged(install);
      ASSERT_TRUE(staged && *staged);
      EXPECT_FALSE((*staged)->complete);
    }
    service.clear_faults();
    if (c.outcome == "failed") {
      ASSERT_TRUE(launcher->install("demo"));
    }
    ASSERT_TRUE(wait_for_event("installed")) << c.name;
  }
  ASSERT_TRUE(eventually([&] { return launcher->queue().empty(); }));
  expect_installed(install, build);
  for (const char* leftover : {"staging.json", "staging", "downloads"}) {
    EXPECT_FALSE(fs::exists(fs::symlink_status(install / leftover))) << leftover;
  }
  if (c.resumes) {
    const auto requests = service.requests("/v1/blobs/", "GET");
    EXPECT_TRUE(std::any_of(requests.begin(), requests.end(),
                            [](const auto& r) { return r.range().value_or("").starts_with("bytes="); }))
        << c.name;
  }
}

std::vector<FaultCase> fault_cases() {
  using tools::Fault;
  return {
      {"DropMidBody", {Fault{.drop_after = 20000, .times = 3}}, "", "installed", true},
      {"DropRightAfterTheHead", {Fault{.drop_after = 0, .times = 2}}},
      {"BurstOf503", {Fault{.status = 503, .times = 3}}},
      // Longer than the retry budget: the service counts as unreachable,
      // and the worker tries the job again by itself.
      {"503UntilItEnds", {Fault{.status = 503, .times = 16}}, "", "offline"},
      {"StallPastTheIdleTimeOut", {Fault{.stall_at = 30000, .stall_body = 10s, .times = 1}}, "", "installed", true},
      {"HeadLaterThanTheTimeOut", {Fault{.stall = 10s, .times = 1}}},
      // A resumed request answered with the whole blob from byte 0.
      {"IgnoreRange", {Fault{.drop_after = 40000, .times = 1}, Fault{.ignore_range = true}}, "", "installed",
       true},
      // A resumed request refused as past the end: the short partial file is
      // judged, found damaged, deleted and fetched again from byte 0.
      {"Range416", {Fault{.drop_after = 40000, .times = 1}, Fault{.status = 416, .times = 1}}, "", "installed",
       true, true},
      // 416 to a request from byte 0 leaves no partial file to judge: the job
      // fails with that I/O error, and the next one fetches the blob.
      {"Unasked416", {Fault{.status = 416, .times = 1}}, "No such file or directory", "failed"},
      {"CorruptByte", {Fault{.corrupt_at = 5000, .times = 2}}},
      // Damaged on every attempt: the job fails naming the blob.
      {"CorruptEveryTime", {Fault{.corrupt_at = 100}}, "the download of ", "failed"},
      {"NotFound", {Fault{.status = 404, .error = "not_found", .times = 1}}, "", "failed"},
      {"SlowBody", {Fault{.rate = 400000}}},
  };
}

INSTANTIATE_TEST_SUITE_P(Faults, FaultMatrix, ::testing::ValuesIn(fault_cases()),
                         [](const auto& info) { return info.param.name; });

// The free-space check passes, then the disk fills up while blobs are
// unpacked: disk_full pauses the queue, and with room made the same staging
// completes.
class FullDisk : public JobTest {};

TEST_F(FullDisk, FillingUpDuringTheDownloadPausesAndTheStagingResumes) {
  SmallFilesystem small(1200 * 1024);
  if (!small.mounted()) GTEST_SKIP() << "tmpfs cannot be mounted here";
  config().library_dir = small / "library";
  config().disk_space = std::make_shared<FixedDiskSpace>(uint64_t{1} << 40);
  const auto build = put_build("demo", "1.0", matrix_files());
  start();

  ASSERT_TRUE(launcher->install("demo"));
  const auto full = wait_for_event("disk_full");
  ASSERT_TRUE(full);
  EXPECT_NE(full->as<LauncherEvent::DiskFull>()->message.find("No space left on device"), std::string::npos)
      << full->as<LauncherEvent::DiskFull>()->message;
  EXPECT_TRUE(launcher->is_paused());
  EXPECT_EQ(launcher->queue(), std::vector<std::string>{"demo"});
  const auto install = *launcher->game_dir("demo");
  EXPECT_FALSE(read_game_state(install).value().has_value());
  // No half-written file was placed: whatever is staged is whole.
  for (const auto& file : build.files) {
    const auto path = staging_dir(install, "1.0") / file.path;
    if (fs::exists(path)) {
      EXPECT_EQ(sha256_hex(read_file_text(path)), file.sha256) << file.path;
    }
  }

  ASSERT_EQ(::mount("tmpfs", small.path().c_str(), "tmpfs", MS_REMOUNT, "size=16777216"), 0);
  launcher->resume();
  ASSERT_TRUE(wait_for_event("installed"));
  expect_installed(install, build);
}

// ---- nothing leaves the library ----

class Escapes : public JobTest {
 protected:
  void SetUp() override {
    JobTest::SetUp();
    fs::create_directories(outside() / "keep");
    write_file_text(outside() / "keep" / "precious", "precious");
    write_file_text(outside() / "state.json", "{\"not\":\"yours\"}");
  }

  fs::path outside() const { return scratch / "outside"; }
  // Everything in the test's folder but the launcher's own two folders.
  testing::FolderSnapshot outside_library() const {
    auto all = snapshot(scratch.path());
    std::erase_if(all, [](const auto& entry) {
      return entry.first.starts_with("library") || entry.first.starts_with("data");
    });
    return all;
  }
};

TEST_F(Escapes, CatalogIdsThatAreNoFolderNamesAreUnavailable) {
  const std::vector<std::string> hostile = {"..", ".", "/tmp/x", "a/b", "../outside", "x", "A-B", "a\\b", ""};
  std::vector<CatalogGame> games;
  for (const auto& id : hostile) games.push_back({id});
  cache_catalog(games);
  register_device();
  open();
  const auto before = outside_library();
  for (const auto& id : hostile) {
    const auto queued = launcher->install(id);
    ASSERT_FALSE(queued) << id;
    EXPECT_TRUE(queued.error().is<CoreError::Unavailable>()) << id << ": " << queued.error().display();
    EXPECT_FALSE(launcher->game_dir(id)) << id;
  }
  EXPECT_TRUE(launcher->queue().empty());
  EXPECT_TRUE(launcher->installs().empty());
  EXPECT_FALSE(fs::exists(data() / "installs.json"));
  EXPECT_TRUE(fs::is_empty(library()));
  EXPECT_EQ(outside_library(), before);
}

TEST_F(Escapes, InstallsWithHostileIdsAreSkippedAndRefused) {
  write_installs({{"..", library()}, {"/tmp/x", library()}, {"a/b", library()}, {"../outside", library()}});
  cache_catalog({{".."}, {"/tmp/x"}, {"a/b"}, {"../outside"}});
  register_device();
  open();  // automatic updates are on by default: none may be queued
  const auto before = outside_library();
  EXPECT_TRUE(launcher->queue().empty());
  for (const std::string id : {"..", "/tmp/x", "a/b", "../outside"}) {
    EXPECT_FALSE(launcher->game_dir(id)) << id;
    const auto removed = launcher->uninstall(id);
    ASSERT_FALSE(removed) << id;
    EXPECT_TRUE(removed.error().is<CoreError::NotInstalled>()) << removed.error().display();
  }
  EXPECT_EQ(outside_library(), before);
  EXPECT_TRUE(fs::exists(outside() / "keep" / "precious"));
}

TEST_F(Escapes, AReservedGameIdGetsItsOwnFolderName) {
  const auto build = put_build("con", "1.0", matrix_files());
  start();
  ASSERT_TRUE(launcher->install("con"));
  ASSERT_TRUE(wait_for_event("installed"));
  EXPECT_EQ(*launcher->game_dir("con"), library() / "con_");
  expect_installed(library() / "con_", build);
}

// A link planted where the job will write, each alone, before an install
// or an update.
struct Planted {
  std::string name;
  std::string where;  // inside the install folder
  std::string target; // inside the outside folder
  bool update = false;
};

void PrintTo(const Planted& p, std::ostream* out) { *out << p.name; }

class PlantedLinks : public Escapes, public ::testing::WithParamInterface<Planted> {};

TEST_P(PlantedLinks, NothingOutsideChangesAndTheInstallEndsSound) {
  const Planted& p = GetParam();
  auto files = matrix_files();
  auto first = put_build("demo", "1.0", files);
  const auto install = folder("demo");
  if (p.update) {
    start();
    install_and_wait("demo");
    files[2].content = "changed";
    first = put_build("demo", "1.1", files);
    reopen();
  } else {
    start();
  }
  std::string where = p.where;
  if (const auto at = where.find("{big}"); at != std::string::npos) {
    const auto big = std::find_if(first.files.begin(), first.files.end(),
                                  [](const auto& file) { return file.path == "data/big"; });
    where.replace(at, 5, big->sha256);
  }
  fs::remove_all(install / where);
  fs::create_directories((install / where).parent_path());
  fs::create_symlink(outside() / p.target, install / where);
  const auto before = outside_library();

  ASSERT_TRUE(launcher->install("demo"));
  // The job's outcome is published between the install's `queue` event and
  // the finishing one; a job refused at once may finish before the queue is
  // looked at, so wait for the outcome itself.
  std::vector<std::string> tags;
  const auto outcome = [&] {
    return std::ranges::any_of(tags, [](const std::string& tag) {
      return tag == "installed" || tag == "failed" || tag == "disk_full";
    });
  };
  while (!outcome() && wait_for_event("queue", &tags)) {
  }
  EXPECT_EQ(outside_library(), before) << p.name;
  if (std::find(tags.begin(), tags.end(), "installed") != tags.end()) {
    expect_installed(install, first);
  } else {
    // Refused: the job failed with an error of its own, not a crash.
    EXPECT_NE(std::find(tags.begin(), tags.end(), "failed"), tags.end()) << p.name;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Links, PlantedLinks,
    ::testing::Values(Planted{"Downloads", "downloads", "keep"}, Planted{"Staging", "staging", "keep"},
                      Planted{"StagedVersion", "staging/1.0", "keep"},
                      Planted{"StagedFolder", "staging/1.0/data", "keep"},
                      Planted{"Versions", "versions", "keep"},
                      Planted{"StagingJson", "staging.json", "keep/precious"},
                      Planted{"StateJson", "state.json", "state.json"},
                      Planted{"PartialFile", "downloads/{big}.part", "keep/precious"},
                      Planted{"InstalledFolder", "versions/1.0/data", "keep", true},
                      Planted{"UpdateStaging", "staging/1.1", "keep", true},
                      Planted{"UpdateDownloads", "downloads", "keep", true}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace korvane
