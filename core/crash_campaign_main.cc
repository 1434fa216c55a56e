// The crash campaign: installs a multi-file build in a child process
// (korvane_install_host) and kills it with SIGKILL at random moments, during
// the download, the unpacking, the copies of reused files, the switch-over
// and the state.json writes; after the kills a new launcher on the same
// folders finishes the install. After every kill and at the end of every
// trial:
// - state.json is absent (nothing was installed yet), or names a version
//   whose folder holds exactly that manifest's files with their digests and
//   modes: the new build, or the previous install untouched;
// - every JSON file the launcher keeps reads whole (none half-written);
// - nothing outside the library and the data folder changed;
// - the blob bytes fetched over the whole trial stay within 1.2 times what
//   the build needs plus one blob per kill (resumes, no restarts).
//
//   crash_campaign [trials] [seed]
//
// Trials default to KORVANE_CRASH_TRIALS, else 8 (the CI share); the full
// run takes 50 or more. The seed defaults to KORVANE_CRASH_SEED, else a
// fixed value, so a failing trial can be run again. Prints one line per
// trial and "N passed, N failed" at the end; exits 1 when any failed.
#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/install_host.h"
#include "core/install_dir.h"
#include "platform/process.h"
#include "platform/scratch_dir.h"
#include "proto/hash.h"
#include "proto/json_file.h"
#include "proto/records.h"
#include "tools/fake_service.h"
#include "tools/publish.h"

namespace korvane {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const std::string kGame = "crash-test";

// Semi-random content that zstd shrinks to about half, like game data.
std::string content_of(std::mt19937_64& random, size_t size) {
  std::string out;
  out.reserve(size);
  while (out.size() < size) {
    const uint64_t word = random();
    if (word % 3 == 0) {
      out.append(std::min<size_t>(size - out.size(), 24 + word % 40), static_cast<char>('a' + word % 26));
    } else {
      for (int i = 0; i < 8 && out.size() < size; ++i) out.push_back(static_cast<char>(word >> (i * 8)));
    }
  }
  return out;
}

// Two versions of one game: about two thirds of the files carry over
// (one under a new path, one twice), the rest change, one goes, one comes.
std::pair<std::vector<tools::BuildFile>, std::vector<tools::BuildFile>> make_versions() {
  std::mt19937_64 random(42);
  std::vector<tools::BuildFile> v1;
  v1.push_back({"bin/run", "#!/bin/sh\necho run\n", true});
  v1.push_back({"empty.dat", "", false});
  for (int i = 0; i < 22; ++i) {
    const size_t size = i % 7 == 0 ? (3u << 20) / 2 : 40000 + 37000 * static_cast<size_t>(i);
    v1.push_back({fmt::format("data/pack{}/part{}.bin", i % 4, i), content_of(random, size), false});
  }
  std::vector<tools::BuildFile> v2 = v1;
  for (size_t i = 2; i < v2.size(); i += 3) v2[i].content = content_of(random, v2[i].content.size() + 1000);
  v2.back().path = "data/moved/part.bin";
  v2.push_back({"data/copy-of-part1.bin", v1[3].content, false});
  v2.push_back({"data/new.bin", content_of(random, 700000), false});
  v2.erase(v2.begin() + 5);
  v2[0].content = "#!/bin/sh\necho run 2\n";
  return {v1, v2};
}

struct Snapshot {
  std::map<std::string, std::string> entries;  // path -> kind and content
  bool operator==(const Snapshot&) const = default;
};

Snapshot snapshot(const fs::path& root) {
  Snapshot snap;
  std::error_code error;
  for (auto it = fs::recursive_directory_iterator(root, error); !error && it != fs::recursive_directory_iterator();
       it.increment(error)) {
    const auto& path = it->path();
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) continue;
    std::string value = fmt::format("{:o} ", info.st_mode);
    if (S_ISLNK(info.st_mode)) {
      value += fs::read_symlink(path).string();
    } else if (S_ISREG(info.st_mode)) {
      value += sha256_hex(read_file_text(path));
    }
    snap.entries[path.lexically_relative(root).string()] = value;
  }
  return snap;
}

// Empty when `folder` holds exactly the files of `manifest` (plus the
// folders on their paths), each a plain file with its digest and mode.
std::string check_version_folder(const fs::path& folder, const Manifest& manifest) {
  std::set<std::string> expected_dirs;
  std::map<std::string, const FileEntry*> expected;
  for (const auto& file : manifest.files) {
    expected[file.path] = &file;
    for (fs::path p = fs::path(file.path).parent_path(); !p.empty(); p = p.parent_path()) {
      expected_dirs.insert(p.string());
    }
  }
  std::error_code error;
  size_t seen = 0;
  for (auto it = fs::recursive_directory_iterator(folder, error); it != fs::recursive_directory_iterator();
       it.increment(error)) {
    if (error) return fmt::format("{} cannot be listed: {}", folder.string(), error.message());
    const std::string rel = it->path().lexically_relative(folder).string();
    struct stat info {};
    if (::lstat(it->path().c_str(), &info) != 0) return "cannot stat " + rel;
    if (S_ISDIR(info.st_mode)) {
      if (!expected_dirs.contains(rel)) return "unexpected folder " + rel;
      continue;
    }
    const auto found = expected.find(rel);
    if (found == expected.end()) return "unexpected entry " + rel;
    if (!S_ISREG(info.st_mode)) return rel + " is not a plain file";
    const FileEntry& entry = *found->second;
    if (static_cast<uint64_t>(info.st_size) != entry.size) return rel + " has the wrong size";
    if (sha256_hex(read_file_text(it->path())) != entry.sha256) return rel + " has the wrong content";
    if ((info.st_mode & 0777) != (entry.exec ? 0755u : 0644u)) return rel + " has the wrong mode";
    ++seen;
  }
  if (error) return fmt::format("{} cannot be listed: {}", folder.string(), error.message());
  if (seen != expected.size()) return fmt::format("{} of {} files present", seen, expected.size());
  return {};
}

class Campaign {
 public:
  explicit Campaign(fs::path host) : host_(std::move(host)) {}

  bool start() {
    if (!service_.start()) return false;
    service_.add_account("crash", key_.public_key_text());
    auto [v1, v2] = make_versions();
    v1_ = publish(std::move(v1), "1.0");
    v2_ = publish(std::move(v2), "2.0");
    return v1_ && v2_;
  }

  // One trial; empty when it passed, else what went wrong.
  std::string run_trial(uint64_t seed, std::string& summary) {
    std::mt19937_64 random(seed);
    const bool update = random() % 2 == 0;
    const int kills = 1 + static_cast<int>(random() % 3);
    // Most trials send blobs slowly so that kills can land mid-transfer.
    const bool slow = random() % 4 != 0;
    summary = fmt::format("{}, {} kill(s), {}", update ? "update from 1.0" : "fresh install", kills,
                          slow ? "slow blobs" : "full speed");

    ScratchDir root;
    const fs::path data = root / "data", library = root / "library", outside = root / "outside";
    fs::create_directories(outside / "keep");
    write_file_text(outside / "keep" / "precious.txt", "do not touch");
    fs::create_symlink(outside / "keep", root / "link-to-keep");
    const fs::path install = library / kGame;

    service_.clear_faults();
    if (update) {
      if (!set_catalog(*v1_, data)) return "cannot lay out the data folder";
      if (int code = run_host(data, library); code != 0) {
        return fmt::format("installing 1.0 first failed with exit code {}", code);
      }
      if (auto bad = check_install(install, "1.0"); !bad.empty()) return "after installing 1.0: " + bad;
    }
    if (!set_catalog(*v2_, data)) return "cannot lay out the data folder";
    const Snapshot outside_before = snapshot_outside(root.path());
    service_.clear_log();

    // What the new build needs from the service: its blobs that the old
    // build does not already hold.
    std::set<std::string> have;
    if (update) {
      for (const auto& file : v1_->files) have.insert(file.sha256);
    }
    uint64_t needed = 0, largest = 0;
    for (const auto& [id, compressed] : v2_->blobs) {
      if (have.contains(id)) continue;
      needed += compressed.size();
      largest = std::max<uint64_t>(largest, compressed.size());
    }
    if (slow) {
      // The whole download takes about a second at three transfers.
      tools::Fault fault;
      fault.rate = std::max<uint64_t>(needed / 3, 64 * 1024);
      service_.add_fault("/v1/blobs/", fault);
    }

    std::string phases;
    for (int k = 0; k < kills; ++k) {
      const auto killed = run_and_kill(data, library, random, needed);
      phases += (phases.empty() ? "" : ", ") + killed;
      if (auto bad = check_after_kill(install, update, data); !bad.empty()) {
        summary += " [" + phases + "]";
        return "after a kill: " + bad;
      }
    }
    summary += " [" + phases + "]";
    service_.clear_faults();
    if (int code = run_host(data, library); code != 0) {
      return fmt::format("the install after the kills failed with exit code {}", code);
    }
    if (auto bad = check_install(install, "2.0"); !bad.empty()) return "at the end: " + bad;
    for (const char* leftover : {"staging.json", "staging", "downloads"}) {
      if (fs::exists(fs::symlink_status(install / leftover))) return fmt::format("{} left behind", leftover);
    }
    // A kill between the state.json write and the clean-up may leave the
    // old version folder; the next update's switch-over removes it.
    for (const auto& entry : fs::directory_iterator(install / "versions")) {
      const auto name = entry.path().filename();
      if (name != "2.0" && !(update && name == "1.0")) return "a stray version folder " + name.string();
    }
    if (snapshot_outside(root.path()) != outside_before) return "something outside the library changed";

    uint64_t fetched = 0;
    for (const auto& request : service_.requests("/v1/blobs/", "GET")) fetched += request.bytes_served;
    const uint64_t limit = needed + needed / 5 + static_cast<uint64_t>(kills) * largest;
    summary += fmt::format(", fetched {} of {} bytes (limit {})", fetched, needed, limit);
    if (fetched > limit) return "too many bytes fetched";
    return {};
  }

 private:
  std::optional<tools::PublishedBuild> publish(std::vector<tools::BuildFile> files, const std::string& version) {
    tools::PublishOptions options;
    options.game = kGame;
    options.version = version;
    options.exe = "bin/run";
    options.frame_size = 256 * 1024;
    auto build = tools::publish_files(std::move(files), options, service_.publisher_key());
    if (!build) return std::nullopt;
    return *build;
  }

  // Makes `build` the catalog's and lays the catalog in the launcher's cache.
  bool set_catalog(const tools::PublishedBuild& build, const fs::path& data) {
    service_.add_build(build);
    return bool(prepare_host_data(data, key_, service_.catalog_body()));
  }

  SpawnRequest host_request(const fs::path& data, const fs::path& library) const {
    return install_host_request(host_, {data, library}, service_.base_url(),
                                service_.publisher_key().public_key_text(), kGame, {"--timeout-s", "60"});
  }

  // Runs the host to its end; its exit code (-1 when it could not run).
  int run_host(const fs::path& data, const fs::path& library) {
    auto child = ChildProcess::spawn(host_request(data, library));
    if (!child) return -1;
    auto status = child->wait();
    if (!status || !status->code) return -1;
    return *status->code;
  }

  // Starts the host and kills it at a moment picked by one of several
  // triggers, so that kills land in every phase of the install. Answers
  // what the trigger was.
  std::string run_and_kill(const fs::path& data, const fs::path& library, std::mt19937_64& random,
                           uint64_t needed) {
    const fs::path install = library / kGame;
    auto child = ChildProcess::spawn(host_request(data, library));
    if (!child) return "no child";
    const auto started = Clock::now();
    const int trigger = static_cast<int>(random() % 5);
    const uint64_t extra_us = random() % 4000;
    const uint64_t fraction = random() % 100;
    const uint64_t delay_ms = random() % 1500;
    std::string what;
    auto served = [&] {
      uint64_t total = 0;
      for (const auto& request : service_.requests("/v1/blobs/", "GET")) total += request.bytes_served;
      return total;
    };
    auto staged_files = [&] {
      std::error_code error;
      size_t n = 0;
      for (auto it = fs::recursive_directory_iterator(install / "staging", error);
           !error && it != fs::recursive_directory_iterator(); it.increment(error)) {
        n += it->is_regular_file(error) ? 1 : 0;
      }
      return n;
    };
    const uint64_t served_before = served();
    auto ready = [&]() -> bool {
      switch (trigger) {
        case 0:
          what = fmt::format("at {} ms", delay_ms);
          return Clock::now() - started >= std::chrono::milliseconds(delay_ms);
        case 1:
          what = fmt::format("after {}% of the blob bytes", fraction);
          return served() - served_before >= needed * fraction / 100;
        case 2:
          what = fmt::format("after {} staged files", fraction % 24);
          return staged_files() >= fraction % 24;
        case 3: {
          what = "once staging.json was complete";
          auto staged = read_staged(install);
          return staged && *staged && (*staged)->complete;
        }
        default: {
          what = "once state.json named 2.0";
          auto state = read_game_state(install);
          return state && *state && (*state)->version == "2.0";
        }
      }
    };
    while (!ready()) {
      if (child->wait_for(0ms)) return what + " (the install ended first)";
      if (Clock::now() - started > 30s) break;
      std::this_thread::sleep_for(200us);
    }
    std::this_thread::sleep_for(std::chrono::microseconds(extra_us));
    child->kill();
    (void)child->wait();
    return what;
  }

  std::string check_install(const fs::path& install, const std::string& version) {
    auto state = read_game_state(install);
    if (!state) return "state.json: " + state.error().display();
    if (!*state) return "no state.json";
    if ((*state)->version != version) return "state.json names " + (*state)->version;
    return check_state(install, **state);
  }

  std::string check_state(const fs::path& install, const GameState& state) {
    auto manifest = state.manifest();
    if (!manifest) return manifest.error().display();
    if (manifest->version != state.version) return "state.json's manifest is for another version";
    if (auto bad = check_version_folder(version_dir(install, state.version), *manifest); !bad.empty()) {
      return state.version + ": " + bad;
    }
    return {};
  }

  std::string check_after_kill(const fs::path& install, bool update, const fs::path& data) {
    auto state = read_game_state(install);
    if (!state) return "state.json: " + state.error().display();
    if (!*state) {
      if (update) return "the installed build was lost";
    } else {
      if (update ? ((*state)->version != "1.0" && (*state)->version != "2.0") : (*state)->version != "2.0") {
        return "state.json names " + (*state)->version;
      }
      if (auto bad = check_state(install, **state); !bad.empty()) return bad;
    }
    if (auto staged = read_staged(install); !staged) return "staging.json: " + staged.error().display();
    if (auto installs = read_json_file<Installs>(data / "installs.json"); !installs) {
      return "installs.json: " + installs.error().display();
    }
    return {};
  }

  // Everything under the trial's root but the library and the data folder.
  static Snapshot snapshot_outside(const fs::path& root) {
    Snapshot all = snapshot(root);
    std::erase_if(all.entries, [](const auto& entry) {
      return entry.first.starts_with("library") || entry.first.starts_with("data");
    });
    return all;
  }

  const fs::path host_;
  tools::FakeService service_;
  const DeviceKey key_ = DeviceKey::generate();
  std::optional<tools::PublishedBuild> v1_, v2_;
};

uint64_t number_from(const char* text, uint64_t fallback) {
  if (text == nullptr || *text == '\0') return fallback;
  return std::strtoull(text, nullptr, 10);
}

}  // namespace
}  // namespace korvane

int main(int argc, char** argv) {
  const uint64_t trials = argc > 1 ? korvane::number_from(argv[1], 8)
                                   : korvane::number_from(std::getenv("KORVANE_CRASH_TRIALS"), 8);
  const uint64_t seed = argc > 2 ? korvane::number_from(argv[2], 1)
                                 : korvane::number_from(std::getenv("KORVANE_CRASH_SEED"), 20261221);
  korvane::Campaign campaign(KORVANE_INSTALL_HOST);
  if (!campaign.start()) {
    std::fprintf(stderr, "the fake service did not start\n");
    return 1;
  }
  std::printf("crash campaign: %llu trials, seed %llu\n", static_cast<unsigned long long>(trials),
              static_cast<unsigned long long>(seed));
  uint64_t passed = 0, failed = 0;
  for (uint64_t i = 0; i < trials; ++i) {
    std::string summary;
    const std::string problem = campaign.run_trial(seed + i, summary);
    if (problem.empty()) {
      ++passed;
      std::printf("trial %llu (seed %llu): passed: %s\n", static_cast<unsigned long long>(i),
                  static_cast<unsigned long long>(seed + i), summary.c_str());
    } else {
      ++failed;
      std::printf("trial %llu (seed %llu): FAILED: %s: %s\n", static_cast<unsigned long long>(i),
                  static_cast<unsigned long long>(seed + i), summary.c_str(), problem.c_str());
    }
    std::fflush(stdout);
  }
  std::printf("%llu passed, %llu failed\n", static_cast<unsigned long long>(passed),
              static_cast<unsigned long long>(failed));
  return failed == 0 ? 0 : 1;
}
