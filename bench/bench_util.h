// Shared pieces of the bench programs: the one line form every benchmark
// prints, timing, and the peak resident memory of a process.
#pragma once

#include <chrono>
#include <optional>
#include <string>

namespace korvane::bench {

// Prints "<name>: ours=<MB/s> peer=<MB/s> relative=<ours/peer>[ rss_mib=<n>]".
void print_line(const std::string& name, double ours_mb_per_s, double peer_mb_per_s,
                std::optional<double> rss_mib = std::nullopt);

// Seconds spent running `work`.
template <typename F>
double seconds(F&& work) {
  const auto start = std::chrono::steady_clock::now();
  work();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Peak resident set of this process so far, in MiB (VmHWM).
double peak_rss_mib();

// Runs `command` with /bin/sh and fails the program when it does not exit 0.
void run_shell(const std::string& command);

}  // namespace korvane::bench
