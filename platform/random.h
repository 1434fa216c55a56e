// The operating system's random source (getrandom). The only place the
// program draws randomness from; there is no fallback source. Stateless;
// any thread.
#pragma once

#include <cstdint>
#include <span>

namespace korvane::platform {

// Fills `out` completely from the kernel's generator. When the kernel cannot
// deliver, the program stops with "the operating system's random source
// failed": a key or name made from anything weaker would be worse than no
// program at all.
void fill_random(std::span<uint8_t> out);

}  // namespace korvane::platform
