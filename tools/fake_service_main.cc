// korvane-fake-service: the fake service for a person trying the launcher.
// Serves on 127.0.0.1 only, prints the environment the launcher needs, and
// runs until interrupted. Lines typed on standard input drive it:
//   update   publish Starfall 1.1.0 over 1.0.0
//   invite   issue one more invite code
//   quit     stop
#include <fmt/format.h>
#include <unistd.h>

#include <csignal>
#include <iostream>
#include <string>
#include <thread>

#include "tools/demo_catalog.h"
#include "tools/fake_service.h"

namespace {

void usage() {
  std::cerr << "usage: korvane-fake-service [--port N] [--store DIR] [--no-demo]\n"
               "  --port N       listen on 127.0.0.1:N (default: a free port)\n"
               "  --store DIR    also serve the builds that korvane-publish wrote to DIR\n"
               "  --no-demo      leave out the demo games\n";
}

}  // namespace

int main(int argc, char** argv) {
  using namespace korvane::tools;
  FakeServiceOptions options;
  std::string store;
  bool demo = true;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--port" && i + 1 < argc) {
      options.port = static_cast<uint16_t>(std::stoul(argv[++i]));
    } else if (arg == "--store" && i + 1 < argc) {
      store = argv[++i];
    } else if (arg == "--no-demo") {
      demo = false;
    } else {
      usage();
      return 2;
    }
  }

  FakeService service(options);
  if (demo) {
    if (auto added = add_demo_catalog(service); !added) {
      std::cerr << "cannot build the demo catalog: " << added.error().display() << "\n";
      return 1;
    }
  }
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
        if (!key.empty()) keys += "," + key;
      }
      std::fclose(f);
    }
  }
  if (auto started = service.start(); !started) {
    std::cerr << started.error().display() << "\n";
    return 1;
  }

  std::cout << fmt::format("KORVANE_SERVICE={}\nKORVANE_PUBLISH_KEYS={}\n", service.base_url(),
                           keys);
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
  input.detach();
  int signal = 0;
  sigwait(&signals, &signal);
  service.stop();
  std::cout << fmt::format("served {} requests\n", service.requests().size());
  return 0;
}
