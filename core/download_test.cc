/*
 * Runs real blob downloads against an in-process fake service and checks the files placed, the
 * requests the service saw and the progress reported. Each test of the fixture publishes content
 * as compressed blobs, usually plants faults or partial files, runs the download into a scratch
 * folder and then compares. Retry delays are cut to a millisecond unless a test measures or
 * interrupts the wait. Offsets in faults and ranges count compressed bytes, while progress and
 * file sizes count uncompressed ones. The last test needs no service and checks the arithmetic
 * that turns one into the other.
 */
#include "core/download.h"

#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <set>
#include <thread>

#include "core/client.h"
#include "core/install_dir.h"
#include "platform/scratch_dir.h"
#include "proto/hash.h"
#include "proto/keys.h"
#include "tools/fake_service.h"
#include "tools/publish.h"

namespace korvane {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using tools::Fault;
using tools::FakeService;

// Every call the run made, for checks of the order and the bounds.
class RecordingSink : public ProgressSink {
 public:
  // The lock is for tests that read the calls from another thread while the run is still
  // reporting.
  void progress(uint64_t done, uint64_t total) override {
    std::lock_guard lock(mutex_);
    calls_.emplace_back(done, total);
  }
  // Hands out a copy, so a thread that polls during a run goes through a list that no later report
  // can change under it.
  std::vector<std::pair<uint64_t, uint64_t>> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::pair<uint64_t, uint64_t>> calls_;
};

// Content that zstd cannot shrink, so compressed offsets track the content.
std::string noise(size_t size, uint32_t seed) {
  std::string text(size, '\0');
  // The added 1 gives seed 0 a nonzero start; from x = 0 the shifts and xors below would yield
  // zeros for ever. The same size and seed give the same bytes and so the same blob id, which is
  // why tests pick different seeds for blobs that must stay apart.
  uint64_t x = seed * 0x9E3779B97F4A7C15ull + 1;
  for (auto& c : text) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    c = static_cast<char>(x);
  }
  return text;
}

// Gives each test its own service, scratch folder and recorder, so request counts and reports
// start from nothing. Tests change the engine's retry rule before they call run.
class Download : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure here keeps the test body from running without a service or a client.
    ASSERT_TRUE(service.start());
    const DeviceKey key = DeviceKey::generate();
    // The service has to know the device's public key before the client signs in with the matching
    // key.
    service.add_device(service.add_profile("tester"), key.public_key_text(), "test (Linux)");
    auto api = Api::create(service.base_url(), key, http::Settings{2000ms, 5000ms, 10});
    ASSERT_TRUE(api) << api.error().display();
    engine.api = *api;
    // Three retries after the first attempt, so a blob that keeps failing is asked for four times.
    engine.blob_retry = RetryPolicy{1ms, 3};
  }

  // A file of the build whose blob the service holds.
  FileEntry blob_file(std::string path, const std::string& content, bool exec = false) {
    // The id is the hash of the uncompressed content, so two files with equal content name the
    // same blob and the second call merely stores it again.
    const std::string id = sha256_hex(content);
    // Kept so that tests can cut partial files and place faults by offsets into the exact bytes
    // the service sends.
    compressed[id] = tools::compress_blob(content, size_t{1} << 20);
    service.put_blob(id, compressed[id]);
    return FileEntry{std::move(path), content.size(), id, exec};
  }

  static std::string blob_url(const std::string& id) { return "/v1/blobs/" + id; }

  // The span may point into a temporary vector: the download blocks until its blobs have finished,
  // and the temporary lives until the full call expression ends.
  Status run(std::span<const FileEntry> files, const CancelToken& token = CancelToken()) {
    return download_blobs(engine, files, staging(), downloads(), sink, token);
  }

  fs::path staging() const { return dir / "game/staging/1.0"; }
  fs::path downloads() const { return dir / "game/downloads"; }

  FakeService service;
  Engine engine;
  RecordingSink sink;
  ScratchDir dir;
  // Compressed bytes by the blob's hex id.
  std::map<std::string, std::string> compressed;
};

TEST_F(Download, AnEmptyListReportsNothingToDoAndSendsNothing) {
  ASSERT_TRUE(run({}));
  EXPECT_EQ(sink.calls(), (std::vector<std::pair<uint64_t, uint64_t>>{{0, 0}}));
  EXPECT_EQ(service.count("/v1/blobs"), 0u);
  // With nothing to fetch, not even the work folder is created.
  EXPECT_FALSE(fs::exists(downloads()));
}

TEST_F(Download, SharedContentIsFetchedOnceForEveryFileThatHasIt) {
  const std::string content = noise(300000, 1);
  std::vector<FileEntry> files{blob_file("bin/game", content, true), blob_file("data/copy", content),
                                blob_file("readme", "hello")};
  // The blob's size is its first file's; a later file only adds a target.
  files[1].size = 1;
  ASSERT_TRUE(run(files));
  EXPECT_EQ(read_file_text(staging() / "bin/game"), content);
  EXPECT_EQ(read_file_text(staging() / "data/copy"), content);
  EXPECT_EQ(read_file_text(staging() / "readme"), "hello");
  EXPECT_EQ(service.count(blob_url(files[0].sha256)), 1u);
  const auto calls = sink.calls();
  // Shared content counts once, however many files receive it: 300000 for the two copies plus 5
  // for "hello" makes 300005.
  const uint64_t total = content.size() + 5;
  EXPECT_EQ(calls.front(), std::make_pair(uint64_t{0}, total));
  EXPECT_EQ(calls.back(), std::make_pair(total, total));
  for (const auto& [done, all] : calls) {
    EXPECT_LE(done, all);
    EXPECT_EQ(all, total);
  }
  // The work files of finished blobs are gone.
  EXPECT_TRUE(fs::is_empty(downloads()));
}

TEST_F(Download, ADroppedConnectionResumesFromThePartialFile) {
  // A large blob is written to its partial file as it arrives; a small one
  // is held in memory, and what arrived goes to the partial file when the
  // body breaks off.
  for (const size_t size : {size_t{2000000}, size_t{100000}}) {
    SCOPED_TRACE(size);
    const FileEntry file = blob_file("big" + std::to_string(size), noise(size, 2));
    const std::string& packed = compressed[file.sha256.hex()];
    // Breaks the first answer off after 40 percent of the compressed bytes; with one use the fault
    // is spent, and the retry can finish the rest.
    service.add_fault(blob_url(file.sha256), Fault{.drop_after = packed.size() * 4 / 10, .times = 1});
    ASSERT_TRUE(run(std::vector{file}));
    EXPECT_EQ(sha256_hex(read_file_text(staging() / file.path)), file.sha256);
    const auto requests = service.requests(blob_url(file.sha256));
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].range(), std::nullopt);
    ASSERT_TRUE(requests[1].range());
    const std::string range = *requests[1].range();
    ASSERT_TRUE(range.starts_with("bytes=") && range.ends_with("-")) << range;
    // Skips the six characters of "bytes="; the conversion stops by itself at the closing "-".
    const uint64_t offset = std::stoull(range.substr(6));
    EXPECT_GT(offset, 0u);
    // The service may have sent bytes that never reached the partial file, so the resume point can
    // lie below what it served but not above.
    EXPECT_LE(offset, requests[0].bytes_served);
    EXPECT_EQ(requests[1].status, 206);
    // No byte already present was sent again.
    EXPECT_EQ(offset + requests[1].bytes_served, packed.size());
    // The second request served packed size minus offset, so the sum exceeds the packed size by
    // exactly the bytes sent but not kept. This bounds that loss below 64 KiB.
    EXPECT_LT(requests[0].bytes_served + requests[1].bytes_served, packed.size() + (64u << 10));
  }
}

// Whether a blob's transfer made a partial file, seen by the file system's
// own notifications on the work folder.
TEST_F(Download, OnlyABlobThatMemoryCannotHoldWhollyGoesThroughAPartialFile) {
  // A skippable frame before the content: a valid stream longer than a
  // blob of its size can need.
  const auto padded = [](const std::string& content) {
    const std::string padding(600 * 1024, 'p');
    std::string frame = "\x50\x2a\x4d\x18";
    // The frame's length field is four bytes, lowest first: 600 * 1024 is 614400, or 0x96000, and
    // gives 00 60 09 00. A decoder uses it to step over the padding to the real content.
    for (int i = 0; i < 4; ++i) frame += static_cast<char>((padding.size() >> (8 * i)) & 0xff);
    return frame + padding + tools::compress_blob(content, size_t{1} << 20);
  };
  struct Case {
    const char* name;
    std::string content;
    bool padded;
    bool through_a_file;
  };
  // The limit itself still fits in memory and one byte more does not. The last case has a small
  // file size but a body far longer than such content needs, so the size in the manifest alone
  // cannot decide the route.
  const Case cases[] = {
      {"small", noise(100000, 20), false, false},
      {"empty", "", false, false},
      {"as large as memory holds", noise(kInMemoryBlobLimit, 21), false, false},
      {"one byte larger", noise(kInMemoryBlobLimit + 1, 22), false, true},
      {"small with a body longer than memory holds", noise(1000, 23), true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FileEntry file = blob_file(c.name, c.content);
    // Replaces the body under the same id. The unpacked content is unchanged, so its hash still
    // matches.
    if (c.padded) service.put_blob(file.sha256, padded(c.content));
    // A watch needs an existing folder, and it must be in place before the run starts or the
    // creation would go unseen. A finished blob's partial file is gone afterwards, so looking in
    // the folder later could not tell the two routes apart.
    fs::create_directories(downloads());
    // Non-blocking, so that the read loop below ends with an error once the queue is empty instead
    // of waiting for another event.
    const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    ASSERT_GE(::inotify_add_watch(watch, downloads().c_str(), IN_CREATE), 0);
    ASSERT_TRUE(run(std::vector{file}));
    EXPECT_EQ(read_file_text(staging() / file.path), c.content);
    std::set<std::string> created;
    alignas(inotify_event) char events[8192];
    for (ssize_t n; (n = ::read(watch, events, sizeof events)) > 0;) {
      // One read can return several records of different lengths: a fixed header followed by len
      // bytes of name, padded with zeros. The next record therefore starts at the header size plus
      // len.
      for (char* at = events; at < events + n;) {
        const auto* event = reinterpret_cast<const inotify_event*>(at);
        if (event->len > 0) created.insert(event->name);
        at += sizeof(inotify_event) + event->len;
      }
    }
    ::close(watch);
    // Other names may appear among the created files; the check concerns just this blob's partial
    // file.
    EXPECT_EQ(created.contains(file.sha256.hex() + ".part"), c.through_a_file);
    EXPECT_TRUE(fs::is_empty(downloads()));
  }
}

TEST_F(Download, ASmallBlobCancelledMidBodyKeepsWhatArrivedForTheNextRun) {
  const FileEntry file = blob_file("file", noise(150000, 24));
  const std::string& packed = compressed[file.sha256.hex()];
  // The body halts after 40000 compressed bytes for a minute, which leaves the cancellation to end
  // the transfer midway.
  service.add_fault(blob_url(file.sha256), Fault{.stall_at = 40000, .stall_body = std::chrono::minutes(1), .times = 1});
  CancelToken token;
  // The run blocks this thread, so the cancellation has to come from another one.
  std::thread canceller([&] {
    // A report above 0 comes once a piece of the body has arrived.
    const auto arrived = [&] {
      const auto calls = sink.calls();
      return std::any_of(calls.begin(), calls.end(), [](const auto& call) { return call.first > 0; });
    };
    while (!arrived()) std::this_thread::sleep_for(1ms);
    token.cancel();
  });
  const auto result = run(std::vector{file}, token);
  canceller.join();
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().is<CoreError::Cancelled>()) << result.error().display();
  const std::string kept = read_file_text(partial_path(downloads(), file.sha256.hex()));
  ASSERT_GT(kept.size(), 0u);
  ASSERT_LE(kept.size(), 40000u);
  // The kept bytes must be an exact prefix of the blob, since the next run appends to them without
  // fetching them again.
  EXPECT_EQ(kept, packed.substr(0, kept.size()));

  // The stall was good for one request, so this run gets a normal answer and asks for the rest
  // from the kept length on.
  ASSERT_TRUE(run(std::vector{file}));
  EXPECT_EQ(sha256_hex(read_file_text(staging() / "file")), file.sha256);
  const auto requests = service.requests(blob_url(file.sha256));
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1].range(), "bytes=" + std::to_string(kept.size()) + "-");
}

TEST_F(Download, AResumedTransferReportsFromWhatIsAlreadyThere) {
  const FileEntry file = blob_file("big", noise(1000000, 8));
  const std::string& packed = compressed[file.sha256.hex()];
  fs::create_directories(downloads());
  write_file_text(partial_path(downloads(), file.sha256.hex()), packed.substr(0, packed.size() / 2));
  ASSERT_TRUE(run(std::vector{file}));
  const auto calls = sink.calls();
  ASSERT_GE(calls.size(), 2u);
  EXPECT_EQ(calls[0], std::make_pair(uint64_t{0}, file.size));
  // The first report after the opening zero already includes the half on disk plus newly arrived
  // bytes. With a packed size of 1000100, for instance, position 500050 scales to 500000 of
  // 1000000, and the report must be above that.
  EXPECT_GT(calls[1].first, scaled_progress(packed.size() / 2, packed.size(), file.size));
  EXPECT_EQ(calls.back(), std::make_pair(file.size, file.size));
  EXPECT_EQ(service.requests(blob_url(file.sha256)).at(0).range(),
            "bytes=" + std::to_string(packed.size() / 2) + "-");
}

TEST_F(Download, AServiceThatIgnoresRangeStillGivesACorrectFile) {
  const FileEntry file = blob_file("big", noise(1000000, 3));
  service.add_fault(blob_url(file.sha256),
                    Fault{.drop_after = compressed[file.sha256.hex()].size() * 4 / 10, .times = 1});
  // The retry asks for the rest but is answered 200 with the whole body. Appending that to the
  // kept 40 percent would spoil the file, so the transfer has to start over from its first byte.
  service.add_fault(blob_url(file.sha256), Fault{.ignore_range = true});
  ASSERT_TRUE(run(std::vector{file}));
  EXPECT_EQ(sha256_hex(read_file_text(staging() / "big")), file.sha256);
  const auto requests = service.requests(blob_url(file.sha256));
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_TRUE(requests[1].range());
  EXPECT_EQ(requests[1].status, 200);
}

TEST_F(Download, ACorruptedByteGivesAFreshDownload) {
  const FileEntry file = blob_file("file", noise(200000, 4));
  // The damage shows when the blob is checked, not while it arrives. Resuming would keep the bad
  // byte, so the second request must carry no range.
  service.add_fault(blob_url(file.sha256), Fault{.corrupt_at = 5000, .times = 1});
  ASSERT_TRUE(run(std::vector{file}));
  EXPECT_EQ(sha256_hex(read_file_text(staging() / "file")), file.sha256);
  const auto requests = service.requests(blob_url(file.sha256));
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1].range(), std::nullopt);
}

TEST_F(Download, ABlobStillDamagedAfterTheLastAttemptPlacesNothing) {
  const FileEntry file = blob_file("file", noise(200000, 5));
  service.add_fault(blob_url(file.sha256), Fault{.corrupt_at = 5000});
  const auto result = run(std::vector{file});
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().display(), "the download of " + file.sha256.hex() + " is damaged");
  // The first attempt plus three retries, each from the start because the damaged partial file is
  // deleted in between.
  EXPECT_EQ(service.count(blob_url(file.sha256)), 4u);
  for (const auto& request : service.requests(blob_url(file.sha256))) EXPECT_EQ(request.range(), std::nullopt);
  EXPECT_FALSE(fs::exists(staging() / "file"));
  EXPECT_FALSE(fs::exists(partial_path(downloads(), file.sha256.hex())));
}

TEST_F(Download, RetriesOnlyWhatMayPassOnASecondTry) {
  struct Case {
    const char* name;
    Fault fault;
    uint32_t retries;
    bool succeeds;
    size_t requests;
  };
  // The request counts follow from the rule: two failures and a success make 3, a budget of 3
  // retries ends at 4, and a 404 is final at 1. The 401 is sent once more after a new login, which
  // is not a blob retry, hence 2.
  const Case cases[] = {
      {"500 twice", Fault{.status = 500, .times = 2}, 3, true, 3},
      {"503 is offline", Fault{.status = 503, .times = 3}, 3, true, 4},
      {"503 past the budget", Fault{.status = 503}, 3, false, 4},
      {"404", Fault{.status = 404, .error = "not_found"}, 3, false, 1},
      {"401 after the re-login", Fault{.status = 401, .error = "unauthorized"}, 3, false, 2},
      {"no retries", Fault{.status = 500}, 0, false, 1},
      {"damaged, no retries", Fault{.corrupt_at = 100}, 0, false, 1},
  };
  // A fresh seed per case gives each its own blob id, so faults and request counts of one case do
  // not touch the next.
  uint32_t seed = 100;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const FileEntry file = blob_file(c.name, noise(1000, ++seed));
    service.add_fault(blob_url(file.sha256), c.fault);
    engine.blob_retry.retries = c.retries;
    EXPECT_EQ(run(std::vector{file}).has_value(), c.succeeds);
    EXPECT_EQ(service.count(blob_url(file.sha256)), c.requests);
    // No body was kept: an error answer writes none, a damaged one is deleted.
    EXPECT_FALSE(fs::exists(partial_path(downloads(), file.sha256.hex())));
  }
}

TEST_F(Download, TheWaitBetweenAttemptsDoubles) {
  const FileEntry file = blob_file("file", "content");
  service.add_fault(blob_url(file.sha256), Fault{.status = 503, .times = 3});
  engine.blob_retry = RetryPolicy{50ms, 3};
  // A steady clock, since a change of the system time must not bend the measurement. There is just
  // a lower bound because a busy machine may stretch the waits.
  const auto started = std::chrono::steady_clock::now();
  ASSERT_TRUE(run(std::vector{file}));
  // 50 + 100 + 200 ms; waits that stayed at the first delay would be 150 ms.
  EXPECT_GE(std::chrono::steady_clock::now() - started, 350ms);
  EXPECT_EQ(service.count(blob_url(file.sha256)), 4u);
}

TEST_F(Download, AtMostThreeAtOnceTheLowestIdsFirst) {
  std::vector<FileEntry> files;
  for (uint32_t i = 0; i < 6; ++i) files.push_back(blob_file("f" + std::to_string(i), noise(40000, 200 + i)));
  // Slow bodies keep the transfers overlapping.
  service.add_fault("/v1/blobs/", Fault{.rate = 400000});
  // Restarts the peak count so that it covers this run alone.
  service.reset_max_in_flight();
  ASSERT_TRUE(run(files));
  EXPECT_LE(service.max_in_flight(), 3);
  std::vector<std::string> ids;
  for (const auto& file : files) ids.push_back(file.sha256);
  std::sort(ids.begin(), ids.end());
  const auto requests = service.requests("/v1/blobs/");
  ASSERT_EQ(requests.size(), 6u);
  // Blobs are taken in ascending id order, but a transfer taken earlier may
  // reach the service later than one taken after it. What the order and the
  // bound of three promise there: when the k-th request arrives, at most k
  // blobs have ended (each was requested before), so at most k + 2 blobs of
  // lower id have been taken: its blob is among the k + 3 lowest.
  std::set<std::string> requested;
  for (size_t k = 0; k < requests.size(); ++k) {
    // Drops the ten characters of "/v1/blobs/" and leaves the id.
    const std::string id = requests[k].path.substr(10);
    // A failed insert means the same blob was requested twice.
    EXPECT_TRUE(requested.insert(id).second) << id;
    const auto rank = static_cast<size_t>(std::find(ids.begin(), ids.end(), id) - ids.begin());
    // With six blobs this binds the first three requests: ranks up to 2, 3 and 4. From the fourth
    // on the bound is 5 or more, which any of the six meets.
    EXPECT_LE(rank, k + 2) << "request " << k;
  }
}

TEST_F(Download, ARealErrorStopsTheOthersAndTheirPartialsStay) {
  std::vector<FileEntry> files;
  for (uint32_t i = 0; i < 3; ++i) files.push_back(blob_file("f" + std::to_string(i), noise(400000, 300 + i)));
  // Blobs start in ascending id order, so after sorting, the first two entries are the ones
  // started first and the third takes the last free place beside them.
  std::sort(files.begin(), files.end(), [](const auto& a, const auto& b) { return a.sha256 < b.sha256; });
  // The two lowest were partly downloaded by an earlier run and now stall;
  // the third is missing from the service.
  fs::create_directories(downloads());
  for (size_t i = 0; i < 2; ++i) {
    write_file_text(partial_path(downloads(), files[i].sha256.hex()), compressed[files[i].sha256.hex()].substr(0, 1000));
    service.add_fault(blob_url(files[i].sha256), Fault{.stall_at = 10, .stall_body = 5000ms});
  }
  // The missing blob answers 404, which is not retried, so its error arrives while the other two
  // are stalled.
  service.remove_blob(files[2].sha256);
  const auto result = run(files);
  ASSERT_FALSE(result);
  ASSERT_TRUE(result.error().is<CoreError::Service>()) << result.error().display();
  // The stopped transfers end as cancelled, but the run must answer with the error that caused it.
  EXPECT_EQ(result.error().as<CoreError::Service>()->status, 404);
  for (size_t i = 0; i < 2; ++i) {
    // At least the earlier 1000 bytes; some newly arrived ones may have been added before the
    // stop.
    EXPECT_GE(fs::file_size(partial_path(downloads(), files[i].sha256.hex())), 1000u);
    EXPECT_FALSE(fs::exists(staging() / files[i].path));
  }
}

TEST_F(Download, CancellingEndsTheRunAtOnceAndKeepsThePartial) {
  struct Case {
    const char* name;
    Fault fault;
  };
  const Case cases[] = {
      {"during the wait between attempts", Fault{.status = 503}},
      {"while the service has not answered", Fault{.stall = std::chrono::minutes(1)}},
  };
  // With an hour between attempts, the first case can end promptly only if the wait itself hears
  // the cancellation.
  engine.blob_retry = RetryPolicy{std::chrono::hours(1), 3};
  uint32_t seed = 400;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const FileEntry file = blob_file(c.name, noise(10000, ++seed));
    service.add_fault(blob_url(file.sha256), c.fault);
    fs::create_directories(downloads());
    const std::string prefix = compressed[file.sha256.hex()].substr(0, 100);
    // Neither case delivers any blob content, so this partial file must come out of the run byte
    // for byte the same.
    write_file_text(partial_path(downloads(), file.sha256.hex()), prefix);
    CancelToken token;
    // Waits for the service to count the request, so that the cancellation hits a run under way
    // and not one that has yet to begin.
    std::thread canceller([&] {
      while (service.count(blob_url(file.sha256)) == 0) std::this_thread::sleep_for(1ms);
      token.cancel();
    });
    const auto result = run(std::vector{file}, token);
    canceller.join();
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().is<CoreError::Cancelled>()) << result.error().display();
    EXPECT_EQ(read_file_text(partial_path(downloads(), file.sha256.hex())), prefix);
  }
}

TEST_F(Download, AnEmptyFileReportsOnlyZero) {
  const FileEntry file = blob_file("empty", "");
  ASSERT_TRUE(run(std::vector{file}));
  EXPECT_EQ(read_file_text(staging() / "empty"), "");
  // With a total of 0, any report other than 0 of 0 would exceed it.
  for (const auto& call : sink.calls()) EXPECT_EQ(call, std::make_pair(uint64_t{0}, uint64_t{0}));
}

TEST_F(Download, AFullDiskIsReportedAsOneNotAsOffline) {
  SmallFilesystem small(64 * 1024);
  if (!small.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here";
  const FileEntry file = blob_file("file", noise(512 * 1024, 6));
  // Only the work folder lies on the 64 KiB volume; the 512 KiB of content that will not shrink
  // cannot fit there.
  const auto result = download_blobs(engine, std::vector{file}, staging(), small / "downloads", sink, CancelToken());
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().is_disk_full()) << result.error().display();
  // One request: a full disk is not a failure that another attempt could cure.
  EXPECT_EQ(service.count(blob_url(file.sha256)), 1u);
}

TEST_F(Download, ACompletePartialAnsweredWith416IsUnpacked) {
  const FileEntry file = blob_file("file", noise(10000, 7));
  fs::create_directories(downloads());
  // The partial file already holds the whole blob, so the resume asks for bytes past its end. The
  // service refuses that with 416, and the blob is unpacked from disk without a second request.
  write_file_text(partial_path(downloads(), file.sha256.hex()), compressed[file.sha256.hex()]);
  ASSERT_TRUE(run(std::vector{file}));
  EXPECT_EQ(sha256_hex(read_file_text(staging() / "file")), file.sha256);
  const auto requests = service.requests(blob_url(file.sha256));
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].status, 416);
  // Nothing is reported for the transfer, the unpacked blob counts whole.
  EXPECT_EQ(sink.calls(), (std::vector<std::pair<uint64_t, uint64_t>>{{0, file.size}, {file.size, file.size}}));
}

TEST_F(Download, ALinkPlantedInTheDestinationIsNeverWrittenThrough) {
  ScratchDir outside;
  fs::create_directories(staging());
  // The file's parent folder is now a link that leads out of the destination. The run must fail
  // rather than follow it, and leave the folder behind it empty.
  fs::create_directory_symlink(outside.path(), staging() / "data");
  const FileEntry file = blob_file("data/file", "payload");
  const auto result = run(std::vector{file});
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().is<CoreError::Io>());
  EXPECT_TRUE(fs::is_empty(outside.path()));
}

TEST_F(Download, AWorkFilePlantedAsALinkOrAPipeIsAnErrorAndChangesNothing) {
  ScratchDir outside;
  write_file_text(outside / "victim", "precious");
  fs::create_directories(downloads());
  const FileEntry linked = blob_file("linked", "payload");
  fs::create_symlink(outside / "victim", partial_path(downloads(), linked.sha256.hex()));
  const FileEntry piped = blob_file("piped", "other payload");
  // A plain write-only open of a pipe waits for a reader, and none exists here, so that the run
  // returns at all is part of the check.
  ASSERT_EQ(::mkfifo(partial_path(downloads(), piped.sha256.hex()).c_str(), 0600), 0);
  // One run per file, so that each kind of planted file has to produce its own error.
  for (const FileEntry& file : {linked, piped}) {
    const auto result = run(std::vector{file});
    ASSERT_FALSE(result) << file.path;
    EXPECT_TRUE(result.error().is<CoreError::Io>()) << result.error().display();
    EXPECT_FALSE(fs::exists(staging() / file.path));
  }
  EXPECT_EQ(read_file_text(outside / "victim"), "precious");
}

TEST(ScaledProgress, ScalesCompressedBytesToTheBlobsSize) {
  struct Case {
    uint64_t position, expected, size, value;
  };
  // A position past the expected length stops at the full size (150 of 100 gives 1000), fractions
  // are cut off (1 * 10 / 3 gives 3), and a blob of size 0 stays at 0.
  for (const Case& c : {Case{0, 0, 100, 0}, Case{50, 100, 1000, 500}, Case{150, 100, 1000, 1000},
                        Case{1, 3, 10, 3}, Case{10, 10, 0, 0},
                        Case{UINT64_MAX, UINT64_MAX, UINT64_MAX, 1}}) {
    EXPECT_EQ(scaled_progress(c.position, c.expected, c.size), c.value);
  }
}

}  // namespace
}  // namespace korvane
