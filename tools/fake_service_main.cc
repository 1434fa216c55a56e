// korvane-fake-service: the fake service for a person trying the launcher.
// Serves on 127.0.0.1 only, prints the environment the launcher needs, and
// runs until interrupted. Lines typed on standard input drive it:
//   update   publish Starfall 1.1.0 over 1.0.0
//   invite   issue one more invite code
//   quit     stop
#include <fmt/format.h>
#include <unistd.h>

#include <charconv>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>

#include "platform/test_ca.h"
#include "tools/demo_catalog.h"
#include "tools/fake_service.h"

namespace {

// Printed to standard error for an unknown option, and also for a value option given last: with no
// argument after it, its `i + 1 < argc` test fails and it falls through to the final else.
void usage() {
  std::cerr << "usage: korvane-fake-service [--port N] [--store DIR] [--no-demo] [--tls DIR]\n"
               "                            [--launcher-update FILE [--launcher-notes TEXT]]\n"
               "                            [--blob-rate N] [--games N]\n"
               "  --port N                listen on 127.0.0.1:N (default: a free port)\n"
               "  --store DIR             also serve the builds that korvane-publish wrote to DIR\n"
               "  --no-demo               leave out the demo games\n"
               "  --tls DIR               serve HTTPS with a certificate of a new authority, whose\n"
               "                          certificate goes to DIR/ca.pem (the launcher's extra CA file)\n"
               "  --launcher-update FILE  offer FILE as the launcher's update; its signature is\n"
               "                          FILE.minisig, whose trusted comment names version:<v>\n"
               "  --launcher-notes TEXT   the release notes of that update\n"
               "  --blob-rate N           send blobs at N bytes per second (to watch an install)\n"
               "  --games N               also serve N generated games (a large library)\n";
}

// Opens in binary mode so the bytes come back unchanged, which matters because the file is
// published together with a signature over it. A file that cannot be opened gives nullopt; an
// empty one gives an empty string.
std::optional<std::string> read_whole(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// The <v> of the word "version:<v>" in a minisign signature's trusted
// comment; empty when there is none.
std::string signed_version(const std::string& signature) {
  // The leading newline ties the match to the start of a line. Without it the search would stop
  // inside "untrusted comment: ", the line that opens a minisign file.
  constexpr std::string_view marker = "\ntrusted comment: ";
  const size_t start = signature.find(marker);
  if (start == std::string::npos) return {};
  std::string_view comment(signature);
  comment = comment.substr(start + marker.size());
  comment = comment.substr(0, comment.find('\n'));
  // Takes the comment word by word. For "timestamp:1 version:1.1.0" the first blank is at 11, so
  // "timestamp:1" is looked at and 12 characters are dropped; the next word matches and loses its
  // 8-character prefix, leaving "1.1.0". Two blanks in a row only yield an empty word, which is
  // passed over.
  while (!comment.empty()) {
    const size_t end = comment.find_first_of(" \t");
    std::string_view word = comment.substr(0, end);
    if (word.starts_with("version:")) return std::string(word.substr(8));
    if (end == std::string_view::npos) break;
    comment.remove_prefix(end + 1);
  }
  return {};
}

}  // namespace

int main(int argc, char** argv) {
  using namespace korvane::tools;
  FakeServiceOptions options;
  std::string store;
  std::string tls_dir;
  std::string update_file;
  std::optional<std::string> update_notes;
  bool demo = true;
  uint64_t blob_rate = 0;
  int generated = 0;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--port" && i + 1 < argc) {
      options.port = static_cast<uint16_t>(std::stoul(argv[++i]));
    } else if (arg == "--store" && i + 1 < argc) {
      store = argv[++i];
    } else if (arg == "--no-demo") {
      demo = false;
    } else if (arg == "--tls" && i + 1 < argc) {
      tls_dir = argv[++i];
    } else if (arg == "--launcher-update" && i + 1 < argc) {
      update_file = argv[++i];
    } else if (arg == "--launcher-notes" && i + 1 < argc) {
      update_notes = argv[++i];
    } else if (arg == "--blob-rate" && i + 1 < argc) {
      blob_rate = std::stoull(argv[++i]);
    } else if (arg == "--games" && i + 1 < argc) {
      const std::string_view text = argv[++i];
      // The number must fill the whole argument: "12x" parses as 12 but leaves `end` on the x, so
      // it is refused, as are an empty text and a value too large for an int.
      const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), generated);
      if (error != std::errc{} || end != text.data() + text.size() || generated < 1 || generated > 9999) {
        std::cerr << "--games takes a number of games from 1 to 9999\n";
        return 2;
      }
    } else {
      usage();
      return 2;
    }
  }

  if (!tls_dir.empty()) {
    auto tls = korvane::make_test_tls();
    // A failure to create the directory is not examined here, because opening ca.pem in it then
    // fails and reports the problem. A directory that already exists is no error.
    std::error_code ignored;
    std::filesystem::create_directories(tls_dir, ignored);
    const auto ca_file = std::filesystem::path(tls_dir) / "ca.pem";
    if (!tls || !(std::ofstream(ca_file, std::ios::binary | std::ios::trunc) << tls->ca_pem)) {
      std::cerr << "cannot make the certificates in " << tls_dir << "\n";
      return 1;
    }
    // Has to be set before the service is constructed below, since the options are handed over in
    // its constructor.
    options.tls = TlsIdentity{tls->cert_pem, tls->key_pem};
  }

  FakeService service(options);
  // A rate of 0 means the same as leaving the option out: no fault is added and blobs go at full
  // speed.
  if (blob_rate > 0) service.add_fault("/v1/blobs/", {.rate = blob_rate});
  if (!update_file.empty()) {
    auto file = read_whole(update_file);
    auto signature = read_whole(update_file + ".minisig");
    if (!file || !signature) {
      std::cerr << "cannot read " << update_file << " and " << update_file << ".minisig\n";
      return 1;
    }
    // The version comes from the signature's trusted comment, not from the command line, so what
    // is offered cannot differ from what was signed. The file's bytes are moved, as nothing reads
    // them here afterwards.
    LauncherUpdate update{signed_version(*signature), update_notes, std::move(*file), *signature};
    if (update.version.empty()) {
      std::cerr << "the trusted comment of " << update_file << ".minisig names no version:<v>\n";
      return 1;
    }
    // Printed before the update is moved into the service, while its version can still be read.
    std::cout << fmt::format("launcher update: {} ({})\n", update.version, update_file);
    if (tls_dir.empty()) std::cout << "note: the launcher's updater asks over https only (--tls)\n";
    service.publish_launcher_update(std::move(update));
  }
  if (demo) {
    if (auto added = add_demo_catalog(service); !added) {
      std::cerr << "cannot build the demo catalog: " << added.error().display() << "\n";
      return 1;
    }
  }
  // Independent of the demo games: with --no-demo --games 20 the generated games are served
  // without them, and without --no-demo both sets are.
  if (generated > 0) {
    if (auto added = add_generated_catalog(service, generated); !added) {
      std::cerr << "cannot build the generated games: " << added.error().display() << "\n";
      return 1;
    }
  }
  // Grows into a comma-separated list: the service's own key first, then the store's key if there
  // is one, as in "A,B". Builds from the store carry the signature of korvane-publish, so a
  // launcher needs both keys to accept everything offered.
  std::string keys = service.publisher_key().public_key_text();
  if (!store.empty()) {
    if (auto loaded = service.load_store(store); !loaded) {
      std::cerr << loaded.error().display() << "\n";
      return 1;
    }
    // korvane-publish leaves its public key beside the builds it signed.
    if (std::FILE* f = std::fopen((store + "/publisher.pub").c_str(), "r")) {
      char line[128] = {};
      if (std::fgets(line, sizeof line, f)) {
        std::string key(line);
        while (!key.empty() && (key.back() == '\n' || key.back() == '\r')) key.pop_back();
        // A file holding just a line end adds nothing, so the list never ends in a stray comma.
        if (!key.empty()) keys += "," + key;
      }
      std::fclose(f);
    }
  }
  // Comes after the catalog, the store and the update are in place, so the first request already
  // finds all of them.
  if (auto started = service.start(); !started) {
    std::cerr << started.error().display() << "\n";
    return 1;
  }

  std::cout << fmt::format("KORVANE_SERVICE={}\nKORVANE_PUBLISH_KEYS={}\n", service.base_url(),
                           keys);
  if (!tls_dir.empty()) {
    std::cout << fmt::format("extra CA file: {}\n", (std::filesystem::path(tls_dir) / "ca.pem").string());
  }
  for (int i = 0; i < 3; ++i) std::cout << "invite code: " << service.add_invite() << "\n";
  std::cout << "type 'update', 'invite' or 'quit'" << std::endl;

  // Stop on SIGINT/SIGTERM as well as on "quit" or the end of input.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  std::thread input([&service] {
    std::string line;
    while (std::getline(std::cin, line)) {
      if (line == "update") {
        // A failed publish prints its error and the loop goes on reading, so one bad command does
        // not end the service.
        auto done = publish_demo_update(service);
        std::cout << (done ? "published Starfall 1.1.0" : done.error().display()) << std::endl;
      } else if (line == "invite") {
        std::cout << "invite code: " << service.add_invite() << std::endl;
      } else if (line == "quit") {
        break;
      } else if (!line.empty()) {
        std::cout << "type 'update', 'invite' or 'quit'" << std::endl;
      }
    }
    kill(getpid(), SIGTERM);
  });
  // Detached because the thread may still be blocked in getline when the main thread moves on; a
  // join would wait for a line that may never be typed.
  input.detach();
  int signal = 0;
  sigwait(&signals, &signal);
  service.stop();
  std::cout << fmt::format("served {} requests\n", service.requests().size());
  return 0;
}
