/*
 * Tells a recorded process from a later one with the same pid by comparing start times, and kills
 * its group only on a match.
 */
#include "core/process_check.h"

#include "platform/process.h"

namespace korvane {

bool same_start_time(uint64_t a, uint64_t b) {
  // Subtracts the smaller from the larger: an unsigned 1000 - 1002 would wrap to a huge value and
  // miss the tolerance.
  return (a > b ? a - b : b - a) <= kStartTimeTolerance;
}

std::optional<uint64_t> process_start_time(uint32_t pid) {
  auto entry = read_process(pid);
  if (!entry || entry->state == ProcessState::zombie) return std::nullopt;
  return entry->start_time;
}

bool process_alive(uint32_t pid, uint64_t process_start) {
  auto start = process_start_time(pid);
  if (!start) return false;
  return process_start == 0 || same_start_time(*start, process_start);
}

bool kill_if_same_process(uint32_t pid, uint64_t process_start) {
  if (process_start == 0) return false;
  return kill_process_group_if(pid, [process_start](const ProcessEntry& entry) {
    return same_start_time(entry.start_time, process_start);
  });
}

}  // namespace korvane
