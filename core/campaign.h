// What the crash campaign (crash_campaign_main.cc) and the power-loss
// campaign (power_loss_campaign_main.cc) share: the two builds of the test
// game, publishing them to the fake service, the moments at which a running
// install is interrupted, and the checks of an install folder afterwards.
// Header-only, for those two programs; plain functions and one small class
// used by one thread.
#pragma once

#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/install_dir.h"
#include "core/install_host.h"
#include "platform/process.h"
#include "platform/scratch_dir.h"
#include "proto/hash.h"
#include "proto/json_file.h"
#include "proto/records.h"
#include "tools/fake_service.h"
#include "tools/publish.h"

namespace korvane::campaign {

inline const std::string kGame = "crash-test";

// Semi-random content that zstd shrinks to about half, like game data.
inline std::string content_of(std::mt19937_64& random, size_t size) {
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
inline std::pair<std::vector<tools::BuildFile>, std::vector<tools::BuildFile>> make_versions() {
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

inline std::optional<tools::PublishedBuild> publish(std::vector<tools::BuildFile> files, const std::string& version,
                                                    const tools::FakeService& service) {
  tools::PublishOptions options;
  options.game = kGame;
  options.version = version;
  options.exe = "bin/run";
  options.frame_size = 256 * 1024;
  auto build = tools::publish_files(std::move(files), options, service.publisher_key());
  if (!build) return std::nullopt;
  return *build;
}

// Blob bytes the service has sent so far.
inline uint64_t blob_bytes_served(const tools::FakeService& service) {
  uint64_t total = 0;
  for (const auto& request : service.requests("/v1/blobs/", "GET")) total += request.bytes_served;
  return total;
}

// Empty when `folder` holds exactly the files of `manifest` (plus the
// folders on their paths), each a plain file with its digest and mode.
inline std::string check_version_folder(const std::filesystem::path& folder, const Manifest& manifest) {
  namespace fs = std::filesystem;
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

// Empty when the folder of the version `state` names holds its manifest's
// files exactly.
inline std::string check_state(const std::filesystem::path& install, const GameState& state) {
  auto manifest = state.manifest();
  if (!manifest) return manifest.error().display();
  if (manifest->version != state.version) return "state.json's manifest is for another version";
  if (auto bad = check_version_folder(version_dir(install, state.version), *manifest); !bad.empty()) {
    return state.version + ": " + bad;
  }
  return {};
}

// Empty when `install` holds `version` completely.
inline std::string check_install(const std::filesystem::path& install, const std::string& version) {
  auto state = read_game_state(install);
  if (!state) return "state.json: " + state.error().display();
  if (!*state) return "no state.json";
  if ((*state)->version != version) return "state.json names " + (*state)->version;
  return check_state(install, **state);
}

// What an interruption may leave: state.json absent (a fresh install) or
// naming 1.0 (an update) or 2.0, and the named version whole; staging.json
// and installs.json readable.
inline std::string check_interrupted(const std::filesystem::path& install, bool update,
                                     const std::filesystem::path& data) {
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

// Empty when the finished install of 2.0 left no work files and no version
// folder but 2.0 (and 1.0, which a cut between state.json and the clean-up
// may leave for the next update's switch-over).
inline std::string check_leftovers(const std::filesystem::path& install, bool update) {
  namespace fs = std::filesystem;
  for (const char* leftover : {"staging.json", "staging", "downloads"}) {
    if (fs::exists(fs::symlink_status(install / leftover))) return fmt::format("{} left behind", leftover);
  }
  for (const auto& entry : fs::directory_iterator(install / "versions")) {
    const auto name = entry.path().filename();
    if (name != "2.0" && !(update && name == "1.0")) return "a stray version folder " + name.string();
  }
  return {};
}

// A moment to interrupt a running install at, picked at random among
// several kinds so that interruptions land in every phase: after a delay,
// after a share of the blob bytes, after some files are staged, once
// staging.json is complete, once state.json names the new build.
class Moment {
 public:
  Moment(std::mt19937_64& random, uint64_t needed, uint64_t served_before)
      : kind_(static_cast<int>(random() % 5)),
        extra_us_(random() % 4000),
        fraction_(random() % 100),
        delay_ms_(random() % 1500),
        needed_(needed),
        served_before_(served_before) {}

  // Whether the moment has come for the install in `install`.
  bool reached(const std::filesystem::path& install, const tools::FakeService& service,
               std::chrono::steady_clock::duration elapsed) const {
    switch (kind_) {
      case 0:
        return elapsed >= std::chrono::milliseconds(delay_ms_);
      case 1:
        return blob_bytes_served(service) - served_before_ >= needed_ * fraction_ / 100;
      case 2:
        return staged_files(install) >= fraction_ % 24;
      case 3: {
        auto staged = read_staged(install);
        return staged && *staged && (*staged)->complete;
      }
      default: {
        auto state = read_game_state(install);
        return state && *state && (*state)->version == "2.0";
      }
    }
  }

  // A few more microseconds after the moment, so that the interruption
  // lands inside the steps that follow it too.
  std::chrono::microseconds extra() const { return std::chrono::microseconds(extra_us_); }

  std::string describe() const {
    switch (kind_) {
      case 0: return fmt::format("at {} ms", delay_ms_);
      case 1: return fmt::format("after {}% of the blob bytes", fraction_);
      case 2: return fmt::format("after {} staged files", fraction_ % 24);
      case 3: return "once staging.json was complete";
      default: return "once state.json named 2.0";
    }
  }

 private:
  static size_t staged_files(const std::filesystem::path& install) {
    namespace fs = std::filesystem;
    std::error_code error;
    size_t n = 0;
    for (auto it = fs::recursive_directory_iterator(install / "staging", error);
         !error && it != fs::recursive_directory_iterator(); it.increment(error)) {
      n += it->is_regular_file(error) ? 1 : 0;
    }
    return n;
  }

  int kind_;
  uint64_t extra_us_, fraction_, delay_ms_, needed_, served_before_;
};

inline uint64_t number_from(const char* text, uint64_t fallback) {
  if (text == nullptr || *text == '\0') return fallback;
  return std::strtoull(text, nullptr, 10);
}

// The fake service with both builds of the test game published, and the
// install host run against it on a given data folder and library.
class Service {
 public:
  explicit Service(std::filesystem::path host) : host_(std::move(host)) {}

  // Empty when the service runs with both builds, else what failed.
  std::string start() {
    if (!service_.start()) return "the fake service did not start";
    service_.add_account("crash", key_.public_key_text());
    auto [v1, v2] = make_versions();
    v1_ = publish(std::move(v1), "1.0", service_);
    v2_ = publish(std::move(v2), "2.0", service_);
    if (!v1_ || !v2_) return "publishing failed";
    return {};
  }

  // Makes `build` the catalog's and lays the catalog in the launcher's cache.
  bool set_catalog(const tools::PublishedBuild& build, const std::filesystem::path& data) {
    service_.add_build(build);
    return bool(prepare_host_data(data, key_, service_.catalog_body()));
  }

  SpawnRequest host_request(const std::filesystem::path& data, const std::filesystem::path& library) const {
    return install_host_request(host_, {data, library}, service_.base_url(),
                                service_.publisher_key().public_key_text(), kGame, {"--timeout-s", "60"});
  }

  // Runs the host to its end; its exit code (-1 when it could not run).
  int run_host(const std::filesystem::path& data, const std::filesystem::path& library) const {
    auto child = ChildProcess::spawn(host_request(data, library));
    if (!child) return -1;
    auto status = child->wait();
    if (!status || !status->code) return -1;
    return *status->code;
  }

  // Before the interruptions: for an update 1.0 installed whole, then 2.0
  // made the catalog's. Empty when that went well.
  std::string lay_out(const std::filesystem::path& data, const std::filesystem::path& library, bool update) {
    service_.clear_faults();
    if (update) {
      if (!set_catalog(*v1_, data)) return "cannot lay out the data folder";
      if (int code = run_host(data, library); code != 0) {
        return fmt::format("installing 1.0 first failed with exit code {}", code);
      }
      if (auto bad = check_install(library / kGame, "1.0"); !bad.empty()) return "after installing 1.0: " + bad;
    }
    if (!set_catalog(*v2_, data)) return "cannot lay out the data folder";
    return {};
  }

  // After the interruptions: a new launcher at full speed must finish the
  // install of 2.0 whole and leave no work files. Empty when it did.
  std::string finish_install(const std::filesystem::path& data, const std::filesystem::path& library,
                             bool update, std::string_view after) {
    service_.clear_faults();
    if (int code = run_host(data, library); code != 0) {
      return fmt::format("the install after the {} failed with exit code {}", after, code);
    }
    const std::filesystem::path install = library / kGame;
    if (auto bad = check_install(install, "2.0"); !bad.empty()) return "at the end: " + bad;
    return check_leftovers(install, update);
  }

  // The compressed bytes of the blobs of 2.0 that 1.0 does not hold (all of
  // them for a fresh install), and the largest of them.
  std::pair<uint64_t, uint64_t> needed_bytes(bool update) const {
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
    return {needed, largest};
  }

  // Most trials send blobs slowly, so that interruptions land mid-transfer:
  // the whole download takes about a second at three transfers.
  void slow_blobs(uint64_t needed) {
    tools::Fault fault;
    fault.rate = std::max<uint64_t>(needed / 3, 64 * 1024);
    service_.add_fault("/v1/blobs/", fault);
  }

 protected:
  const std::filesystem::path host_;
  tools::FakeService service_;
  const DeviceKey key_ = DeviceKey::generate();
  std::optional<tools::PublishedBuild> v1_, v2_;
};

// Runs `trials` trials from `seed` on, one line each, then "N passed, N
// failed"; the exit code (1 when any failed). `trial` answers what went
// wrong (empty when it passed) and fills in its summary.
inline int run_trials(const char* name, uint64_t trials, uint64_t seed,
                      const std::function<std::string(uint64_t, std::string&)>& trial) {
  std::printf("%s: %llu trials, seed %llu\n", name, static_cast<unsigned long long>(trials),
              static_cast<unsigned long long>(seed));
  uint64_t passed = 0, failed = 0;
  for (uint64_t i = 0; i < trials; ++i) {
    std::string summary;
    const std::string problem = trial(seed + i, summary);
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

}  // namespace korvane::campaign
