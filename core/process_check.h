// Whether the process that a game's running record names is still that
// game: a record keeps the pid and the process's start time, and a process
// with that pid whose start time lies more than 2 seconds away from the
// recorded one is some other program that was given the pid later.
//
// Every call reads the process table afresh for its one pid and keeps
// nothing, so all of these may be called from any thread at once. None of
// them takes a launcher lock; each blocks only for a short read of /proc.
#pragma once

#include <concepts>
#include <cstdint>
#include <optional>

namespace korvane {

// Start times (whole seconds since 1970) at most this far apart, in either
// direction, belong to the same process; rounding on both sides of a record
// can put up to 2 s between two readings of one process.
inline constexpr uint64_t kStartTimeTolerance = 2;

bool same_start_time(uint64_t a, uint64_t b);

// The start time of a freshly started process: none when the pid has no
// entry or only a zombie's; 0 when the entry exists but its start time could
// not be read (a record then carries the unknown start time 0).
std::optional<uint64_t> process_start_time(uint32_t pid);

// True when a live (not zombie) process has `pid` and, unless
// `process_start` is 0 (unknown, so any process with the pid counts), its
// start time matches `process_start` within the tolerance.
bool process_alive(uint32_t pid, uint64_t process_start);

// The same for a running record (any type with `pid` and `process_start`).
template <class Record>
  requires requires(const Record& r) {
    { r.pid } -> std::convertible_to<uint32_t>;
    { r.process_start } -> std::convertible_to<uint64_t>;
  }
bool process_alive(const Record& running) {
  return process_alive(static_cast<uint32_t>(running.pid),
                       static_cast<uint64_t>(running.process_start));
}

// What stopping a game does to its process: a forced kill, and only when a
// process has `pid`, `process_start` is not 0 and the process's start time
// matches it within the tolerance; its state is not consulted. A game is
// started as the leader of a process group of its own, so the kill ends the
// whole group: a launch script and everything it started. The check is made
// on the leader while a pidfd pins it, before any signal, so a pid reused in
// between is never hit and never gets a group killed. True when the signal
// was sent; callers need not look at it.
bool kill_if_same_process(uint32_t pid, uint64_t process_start);

}  // namespace korvane
