// korvane-publish: publishes a folder of game files as a build into a store
// folder that korvane-fake-service can serve (--store). The signing key lives
// in a key file made on first use (mode 0600, never part of the repository);
// its public key is written beside the builds as publisher.pub.
#include <fmt/format.h>
#include <sys/stat.h>

#include <fstream>
#include <iostream>
#include <string>

#include "proto/atomic_file.h"
#include "tools/publish.h"

namespace {

void usage() {
  std::cerr
      << "usage: korvane-publish --game ID --version V --exe PATH [--arg A]... [--platform P]\n"
         "                       [--notes TEXT] [--published-at UNIX] [--frame-size BYTES]\n"
         "                       --key KEYFILE FOLDER STORE\n";
}

}  // namespace

// Reads the options, settles the signing key, builds, then writes. The exit status is 2 for a bad
// command line and 1 when the key, the build or a write is reported as failed.
int main(int argc, char** argv) {
  using namespace korvane;
  using namespace korvane::tools;
  PublishOptions options;
  std::string key_file;
  std::vector<std::string> rest;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    // An option that needs a value but comes last on the line matches none of the value branches
    // and falls to the "--" branch, which prints the usage.
    bool has_value = i + 1 < argc;
    if (arg == "--game" && has_value) {
      options.game = argv[++i];
    } else if (arg == "--version" && has_value) {
      options.version = argv[++i];
    } else if (arg == "--exe" && has_value) {
      options.exe = argv[++i];
    } else if (arg == "--arg" && has_value) {
      // The next word is taken whatever it looks like, so --arg --windowed passes "--windowed" to
      // the game. Repeated options keep their order.
      options.args.push_back(argv[++i]);
    } else if (arg == "--platform" && has_value) {
      options.platform = argv[++i];
    } else if (arg == "--notes" && has_value) {
      options.notes = argv[++i];
    } else if (arg == "--published-at" && has_value) {
      options.published_at = std::stoll(argv[++i]);
    } else if (arg == "--frame-size" && has_value) {
      options.frame_size = std::stoull(argv[++i]);
    } else if (arg == "--key" && has_value) {
      key_file = argv[++i];
    } else if (arg.starts_with("--")) {
      usage();
      return 2;
    } else {
      rest.push_back(arg);
    }
  }
  // Two plain words must remain, FOLDER then STORE. The platform is not checked here because it
  // has a default; publish_files refuses an empty one.
  if (rest.size() != 2 || key_file.empty() || options.game.empty() || options.version.empty() ||
      options.exe.empty()) {
    usage();
    return 2;
  }

  std::optional<PublisherKey> key;
  if (std::ifstream in(key_file); in) {
    std::string text;
    std::getline(in, text);
    key = PublisherKey::from_seed_text(text);
    // A key file that opens but holds no valid seed ends the run instead of being replaced, since
    // a new key would change the publisher's identity.
    if (!key) {
      std::cerr << key_file << " holds no key\n";
      return 1;
    }
  } else {
    key = PublisherKey::generate();
    // The new seed is saved before anything is signed, so a failed write cannot leave a build
    // whose key is lost.
    if (auto written = write_atomically(key_file, key->seed_text() + "\n", 0600); !written) {
      std::cerr << written.error().display() << "\n";
      return 1;
    }
  }

  auto build = publish_folder(rest[0], options, *key);
  if (!build) {
    std::cerr << build.error().display() << "\n";
    return 1;
  }
  if (auto written = write_published(*build, rest[1]); !written) {
    std::cerr << written.error().display() << "\n";
    return 1;
  }
  if (auto written = write_atomically(std::filesystem::path(rest[1]) / "publisher.pub",
                                      key->public_key_text() + "\n");
      !written) {
    std::cerr << written.error().display() << "\n";
    return 1;
  }
  // There can be fewer blobs than files, because equal contents share one.
  std::cout << fmt::format("{} {} for {}: {} files, {} blobs\nbuild: {}\npublisher key: {}\n",
                           build->game, build->version, build->platform, build->files.size(),
                           build->blobs.size(), build->build_json(), key->public_key_text());
  return 0;
}
