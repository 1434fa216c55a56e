// Random bytes for keys and temporary file names, and random choices, from the operating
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

// A number in [0, bound), every value equally likely (draws that would favour
// the low values are rejected and drawn again). 0 for a bound of 0.
uint64_t random_below(uint64_t bound);

}  // namespace korvane
