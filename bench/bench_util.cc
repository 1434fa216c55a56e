/*
 * Prints the result line, reads the process's peak memory and runs shell commands, keeping no
 * state between calls; a failed command ends the whole program.
 */
#include "bench/bench_util.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace korvane::bench {

void print_line(const std::string& name, double ours, double peer, std::optional<double> rss_mib) {
  std::printf("%s: ours=%.1f peer=%.1f relative=%.3f", name.c_str(), ours, peer, ours / peer);
  if (rss_mib) std::printf(" rss_mib=%.1f", *rss_mib);
  std::printf("\n");
  std::fflush(stdout);
}

double peak_rss_mib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    // The kernel gives this field in kB, so 204800 becomes 200.0; without a matching line, or
    // without the file, the result is 0.
    if (line.rfind("VmHWM:", 0) == 0) {
      std::istringstream fields(line.substr(6));
      double kib = 0;
      fields >> kib;
      return kib / 1024.0;
    }
  }
  return 0;
}

void run_shell(const std::string& command) {
  if (std::system(command.c_str()) != 0) {
    std::fprintf(stderr, "command failed: %s\n", command.c_str());
    std::exit(1);
  }
}

}  // namespace korvane::bench
