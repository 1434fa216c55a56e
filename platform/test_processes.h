// Test support: the live processes of a process group, read from /proc, so
// that a test sees what a kill of the group left running. Header-only.
#pragma once

#include <charconv>
#include <cstdint>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "platform/process.h"

namespace korvane {

// The pids of the processes in `group` that have not ended (zombies, which
// only wait to be reaped, are left out).
inline std::vector<uint32_t> live_group_members(uint32_t group) {
  std::vector<uint32_t> members;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
    const std::string name = entry.path().filename().string();
    uint32_t pid = 0;
    auto [end, parsed] = std::from_chars(name.data(), name.data() + name.size(), pid);
    if (parsed != std::errc() || end != name.data() + name.size()) continue;
    auto process = read_process(pid);
    if (process && process->process_group == group && process->state != ProcessState::zombie) {
      members.push_back(pid);
    }
  }
  return members;
}

}  // namespace korvane
