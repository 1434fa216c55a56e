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
//   the build needs plus, per kill, one blob for each transfer that runs at
//   once (resumes, no restarts).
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

#include "core/campaign.h"
#include "core/download.h"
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
using campaign::kGame;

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

class Campaign : public campaign::Service {
 public:
  using Service::Service;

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

    if (auto bad = lay_out(data, library, update); !bad.empty()) return bad;
    const Snapshot outside_before = snapshot_outside(root.path());
    service_.clear_log();

    // What the new build needs from the service: its blobs that the old
    // build does not already hold.
    const auto [needed, largest] = needed_bytes(update);
    if (slow) slow_blobs(needed);

    std::string phases;
    for (int k = 0; k < kills; ++k) {
      const auto killed = run_and_kill(data, library, random, needed);
      phases += (phases.empty() ? "" : ", ") + killed;
      if (auto bad = campaign::check_interrupted(install, update, data); !bad.empty()) {
        summary += " [" + phases + "]";
        return "after a kill: " + bad;
      }
    }
    summary += " [" + phases + "]";
    if (auto bad = finish_install(data, library, update, "kills"); !bad.empty()) return bad;
    if (snapshot_outside(root.path()) != outside_before) return "something outside the library changed";

    const uint64_t fetched = campaign::blob_bytes_served(service_);
    // A kill loses what was in flight: up to one blob for each transfer that
    // runs at once (bytes the service sent into the socket but the child
    // never wrote, or a small blob's body still held in memory).
    const uint64_t limit = needed + needed / 5 + static_cast<uint64_t>(kills) * kParallelBlobs * largest;
    summary += fmt::format(", fetched {} of {} bytes (limit {})", fetched, needed, limit);
    if (fetched > limit) return "too many bytes fetched";
    return {};
  }

 private:
  // Starts the host and kills it at a moment picked by one of several
  // triggers, so that kills land in every phase of the install. Answers
  // what the trigger was.
  std::string run_and_kill(const fs::path& data, const fs::path& library, std::mt19937_64& random,
                           uint64_t needed) {
    const fs::path install = library / kGame;
    auto child = ChildProcess::spawn(host_request(data, library));
    if (!child) return "no child";
    const auto started = Clock::now();
    const campaign::Moment moment(random, needed, campaign::blob_bytes_served(service_));
    while (!moment.reached(install, service_, Clock::now() - started)) {
      if (child->wait_for(0ms)) return moment.describe() + " (the install ended first)";
      if (Clock::now() - started > 30s) break;
      std::this_thread::sleep_for(200us);
    }
    std::this_thread::sleep_for(moment.extra());
    child->kill();
    (void)child->wait();
    return moment.describe();
  }

  // Everything under the trial's root but the library and the data folder.
  static Snapshot snapshot_outside(const fs::path& root) {
    Snapshot all = snapshot(root);
    std::erase_if(all.entries, [](const auto& entry) {
      return entry.first.starts_with("library") || entry.first.starts_with("data");
    });
    return all;
  }

};

}  // namespace
}  // namespace korvane

int main(int argc, char** argv) {
  const uint64_t trials = argc > 1 ? korvane::campaign::number_from(argv[1], 8)
                                   : korvane::campaign::number_from(std::getenv("KORVANE_CRASH_TRIALS"), 8);
  const uint64_t seed = argc > 2 ? korvane::campaign::number_from(argv[2], 1)
                                 : korvane::campaign::number_from(std::getenv("KORVANE_CRASH_SEED"), 20261221);
  korvane::Campaign campaign(KORVANE_INSTALL_HOST);
  if (const std::string why = campaign.start(); !why.empty()) {
    std::fprintf(stderr, "%s\n", why.c_str());
    return 1;
  }
  return korvane::campaign::run_trials("crash campaign", trials, seed, [&](uint64_t trial, std::string& summary) {
    return campaign.run_trial(trial, summary);
  });
}
