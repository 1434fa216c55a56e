// Random bytes for keys and temporary file names, from the operating
// system's generator only. A failure of that source stops the program (see
// platform/random.h). Stateless; any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace korvane {

void random_bytes(std::span<uint8_t> out);
std::vector<uint8_t> random_bytes(size_t n);

}  // namespace korvane
