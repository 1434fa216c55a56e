// Install speed through the whole launcher (queue, job, download, unpack,
// switch-over) beside standard tools doing the same work on the same data in
// the same run, for a generated build in three shapes:
//   large  4 files
//   medium files of 1 MiB
//   small  files of 10 KiB (20,000 of them for the default size)
//   many   files of 1 KiB (100,000 of them for the default size)
// Cases, each printed in the benchmark line form with the launcher's peak
// resident memory:
//   install   a fresh install        | curl (3 transfers at once) + zstd -d + sha256sum
//   update    90 % of files reused   | cp --reflink=auto + sha256sum of the reused files,
//                                      curl + zstd -d + sha256sum of the rest
//   verify    every file hashed      | sha256sum -c
// and one case beside the strongest standard tools:
//   verify vs strongest                | openssl dgst -sha256 on as many processes
//                                        as the launcher checks files at once,
//                                        each over its own share of the files,
//                                        the digests compared with the list (cmp)
// The launcher runs in a child process (korvane_install_host) so that its
// memory is its own; the fake service and the tools run beside it. Install
// and verify take the best of two runs a side; the update runs once.
//
//   install_bench [MiB] [shape...]      (default 1024 MiB, all shapes)
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "bench/bench_util.h"
#include "core/client.h"
#include "core/install_dir.h"
#include "core/install_host.h"
#include "core/verify.h"
#include "platform/process.h"
#include "platform/scratch_dir.h"
#include "tools/fake_service.h"
#include "tools/publish.h"

namespace korvane::bench {
namespace {

namespace fs = std::filesystem;

// Content that zstd level 3 shrinks to about 60 %, as game data: runs of
// words between stretches of noise.
std::string content_of(std::mt19937_64& random, size_t size) {
  static const std::string words = [] {
    std::string text;
    std::mt19937_64 r(7);
    for (int i = 0; i < 4096; ++i) text += static_cast<char>('a' + r() % 26);
    return text;
  }();
  std::string out;
  out.resize(size);
  size_t at = 0;
  while (at < size) {
    const uint64_t word = random();
    if (word & 1) {
      const size_t n = std::min<size_t>(size - at, 64 + (word >> 8) % 256);
      std::memcpy(&out[at], words.data() + (word >> 20) % (words.size() - 320), n);
      at += n;
    } else {
      for (int i = 0; i < 24 && at < size; ++i) {
        const uint64_t noise = random();
        const size_t n = std::min<size_t>(size - at, 8);
        std::memcpy(&out[at], &noise, n);
        at += n;
      }
    }
  }
  return out;
}

struct Shape {
  std::string name;
  size_t files;
  size_t file_size;
};

struct HostRun {
  double seconds = 0;
  double rss_mib = 0;
};

class Bench {
 public:
  Bench(fs::path host, fs::path root) : host_(std::move(host)), root_(std::move(root)) {}

  bool start() {
    if (!service_.start()) return false;
    service_.add_account("bench", launcher_key_.public_key_text());
    const auto peer = service_.add_profile("peer");
    service_.add_device(peer, peer_key_.public_key_text(), "peer");
    auto api = Api::create(service_.base_url(), peer_key_);
    if (!api || !(*api)->login()) return false;
    token_ = *(*api)->token();
    return true;
  }

  void run(const Shape& shape) {
    const std::string game = "bench-" + shape.name;
    std::mt19937_64 random(shape.files);
    std::vector<tools::BuildFile> files;
    files.push_back({"bin/run", "#!/bin/sh\n", true});
    for (size_t i = 0; i < shape.files; ++i) {
      files.push_back({fmt::format("data/{:03}/file{}.bin", i % 100, i), content_of(random, shape.file_size), false});
    }
    const uint64_t bytes = shape.files * shape.file_size;
    const double megabytes = static_cast<double>(bytes) / 1e6;
    const std::string label = fmt::format("{} {} x {} KiB", shape.name, shape.files, shape.file_size >> 10);

    auto v1 = publish(game, "1.0", files);
    const fs::path work = root_ / game;
    const HostFolders folders{work / "data", work / "library"};
    fs::create_directories(folders.library);
    check(prepare_host_data(folders.data, launcher_key_, service_.catalog_body()));

    // ---- install (best of two runs a side: the machine may be shared) ----
    HostRun install;
    double peer_install = 0;
    for (int run = 0; run < 2; ++run) {
      if (run > 0) fs::remove_all(folders.library / game);
      const HostRun ours = run_host(folders, game, {});
      if (run == 0 || ours.seconds < install.seconds) install = ours;
      const double peer = peer_download(v1, work / "peer-install", {});
      peer_install = run == 0 ? peer : std::min(peer_install, peer);
      fs::remove_all(work / "peer-install");
    }
    print_line("install " + label, megabytes / install.seconds, megabytes / peer_install, install.rss_mib);

    // ---- verify ----
    const fs::path installed = version_dir(folders.library / game, "1.0");
    {
      std::ofstream sums(work / "sums");
      for (const auto& file : v1.files) sums << file.sha256 << "  " << file.path << "\n";
    }
    const std::string strongest_command = strongest_check(v1, installed, work / "shares");
    double peer_verify = 0, strongest_verify = 0;
    HostRun verify;
    for (int run = 0; run < 2; ++run) {
      const double peer = seconds([&] {
        run_shell(fmt::format("cd '{}' && sha256sum --quiet -c '{}'", installed.string(), (work / "sums").string()));
      });
      peer_verify = run == 0 ? peer : std::min(peer_verify, peer);
      const HostRun ours = run_host(folders, game, {"--verify"});
      if (run == 0 || ours.seconds < verify.seconds) verify = ours;
      const double strongest = seconds([&] { run_shell(strongest_command); });
      strongest_verify = run == 0 ? strongest : std::min(strongest_verify, strongest);
    }
    print_line("verify " + label, megabytes / verify.seconds, megabytes / peer_verify, verify.rss_mib);
    print_line("verify " + label + " vs strongest", megabytes / verify.seconds, megabytes / strongest_verify,
               verify.rss_mib);

    // ---- update reusing 90 % of the files ----
    if (shape.files < 10) return;
    std::vector<std::string> reused;
    std::set<std::string> changed_ids;
    for (size_t i = 1; i < files.size(); ++i) {
      if (i % 10 == 0) {
        files[i].content = content_of(random, shape.file_size);
      } else {
        reused.push_back(files[i].path);
      }
    }
    auto v2 = publish(game, "2.0", std::move(files));
    std::set<std::string> old_ids;
    for (const auto& file : v1.files) old_ids.insert(file.sha256);
    for (const auto& file : v2.files) {
      if (!old_ids.contains(file.sha256)) changed_ids.insert(file.sha256);
    }
    check(prepare_host_data(folders.data, launcher_key_, service_.catalog_body()));
    const fs::path copy = work / "peer-update";
    fs::create_directories(copy);
    {
      std::ofstream list(work / "reused");
      for (const auto& path : reused) list << path << '\0';
    }
    const double peer_update =
        seconds([&] {
          run_shell(fmt::format("cd '{}' && xargs -0 cp --reflink=auto --parents -t '{}' < '{}' && "
                                "cd '{}' && xargs -0 sha256sum < '{}' > /dev/null",
                                installed.string(), copy.string(), (work / "reused").string(), copy.string(),
                                (work / "reused").string()));
        }) +
        peer_download(v2, work / "peer-fetch", changed_ids);
    const HostRun update = run_host(folders, game, {});
    print_line("update 90% reused " + label, megabytes / update.seconds, megabytes / peer_update, update.rss_mib);
    fs::remove_all(work);
  }

 private:
  static void check(const Status& status) {
    if (!status) {
      std::fprintf(stderr, "%s\n", status.error().display().c_str());
      std::exit(1);
    }
  }

  tools::PublishedBuild publish(const std::string& game, const std::string& version,
                                std::vector<tools::BuildFile> files) {
    tools::PublishOptions options;
    options.game = game;
    options.version = version;
    options.exe = "bin/run";
    auto build = service_.publish(std::move(files), options);
    if (!build) {
      std::fprintf(stderr, "publishing failed: %s\n", build.error().display().c_str());
      std::exit(1);
    }
    build->blobs.clear();  // the service keeps its own copy
    return *build;
  }

  HostRun run_host(const HostFolders& folders, const std::string& game, std::vector<std::string> extra) {
    const fs::path result = folders.data / "host-result";
    extra.insert(extra.end(), {"--result", result.string()});
    auto child = ChildProcess::spawn(install_host_request(host_, folders, service_.base_url(),
                                                          service_.publisher_key().public_key_text(), game, extra));
    if (!child) {
      std::fprintf(stderr, "cannot start %s\n", host_.c_str());
      std::exit(1);
    }
    auto status = child->wait();
    if (!status || status->code != 0) {
      std::fprintf(stderr, "the launcher failed on %s\n", game.c_str());
      std::exit(1);
    }
    HostRun run;
    long rss_kib = 0;
    std::sscanf(read_file_text(result).c_str(), "seconds=%lf rss_kib=%ld", &run.seconds, &rss_kib);
    run.rss_mib = static_cast<double>(rss_kib) / 1024.0;
    return run;
  }

  // The command that runs `openssl dgst -sha256` over every file of `build`
  // below `installed` on as many processes as the launcher's verify checks
  // files at once, each over its own share of the files in manifest order
  // writing its own list of digests, and compares the lists with the
  // expected digests (made here, in `folder`).
  static std::string strongest_check(const tools::PublishedBuild& build, const fs::path& installed,
                                     const fs::path& folder) {
    std::vector<FileEntry> entries;
    for (const auto& file : build.files) entries.push_back(FileEntry{file.path, file.size, {}, file.exec});
    const size_t processes = check_threads(entries);
    fs::create_directories(folder);
    std::string shares, digests;
    std::ofstream expected(folder / "expected");
    for (size_t k = 0; k < processes; ++k) {
      const fs::path share = folder / fmt::format("share.{}", k);
      std::ofstream list(share);
      const size_t from = build.files.size() * k / processes, to = build.files.size() * (k + 1) / processes;
      for (size_t i = from; i < to; ++i) {
        list << build.files[i].path << "\n";
        expected << build.files[i].sha256 << " *" << build.files[i].path << "\n";
      }
      shares += fmt::format(" '{}'", share.string());
      digests += fmt::format(" '{}.digests'", share.string());
    }
    return fmt::format(
        "cd '{}' && printf '%s\\n'{} | xargs -d '\\n' -P {} -I@ sh -c "
        "'xargs -d \"\\n\" openssl dgst -sha256 -r < \"$1\" > \"$1.digests\"' - @ && "
        "cat{} | cmp -s - '{}'",
        installed.string(), shares, processes, digests, (folder / "expected").string());
  }

  // curl with three transfers at once, then zstd -d and sha256sum of every
  // blob of `build` (or of those in `only`): the seconds it took.
  double peer_download(const tools::PublishedBuild& build, const fs::path& folder,
                       const std::set<std::string>& only) {
    fs::create_directories(folder);
    const fs::path config = folder / "curl.config", list = folder / "blobs";
    {
      std::ofstream out(config);
      std::ofstream names(list);
      std::set<std::string> ids;
      for (const auto& file : build.files) ids.insert(file.sha256);
      for (const auto& id : ids) {
        if (!only.empty() && !only.contains(id)) continue;
        out << "url = \"" << service_.base_url() << "/v1/blobs/" << id << "\"\n"
            << "output = \"" << (folder / (id + ".zst")).string() << "\"\n";
        names << (folder / id).string() << '\0';
      }
    }
    return seconds([&] {
      run_shell(fmt::format(
          "curl -sf --no-progress-meter --parallel --parallel-max 3 -H 'Authorization: Bearer {}' -K '{}' && "
          "cd '{}' && find . -name '*.zst' -print0 | xargs -0 zstd -d -q -f && xargs -0 sha256sum < '{}' > /dev/null",
          token_, config.string(), folder.string(), list.string()));
    });
  }

  const fs::path host_;
  const fs::path root_;
  tools::FakeService service_;
  const DeviceKey launcher_key_ = DeviceKey::generate();
  const DeviceKey peer_key_ = DeviceKey::generate();
  std::string token_;
};

}  // namespace
}  // namespace korvane::bench

int main(int argc, char** argv) {
  const size_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1024;
  const size_t bytes = mib << 20;
  const std::vector<korvane::bench::Shape> all = {
      {"large", 4, bytes / 4},
      {"medium", std::max<size_t>(1, bytes >> 20), size_t{1} << 20},
      {"small", std::max<size_t>(1, 20000 * mib / 1024), size_t{10} << 10},
      {"many", std::max<size_t>(1, 100000 * mib / 1024), size_t{1} << 10},
  };
  std::set<std::string> wanted;
  for (int i = 2; i < argc; ++i) wanted.insert(argv[i]);

  korvane::ScratchDir root;
  korvane::bench::Bench bench(KORVANE_INSTALL_HOST, root.path());
  if (!bench.start()) {
    std::fprintf(stderr, "the fake service did not start\n");
    return 1;
  }
  for (const auto& shape : all) {
    if (wanted.empty() || wanted.contains(shape.name)) bench.run(shape);
  }
  return 0;
}
