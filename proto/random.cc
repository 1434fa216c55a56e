#include "proto/random.h"

#include "platform/random.h"

namespace korvane {

void random_bytes(std::span<uint8_t> out) { platform::fill_random(out); }

std::vector<uint8_t> random_bytes(size_t n) {
  std::vector<uint8_t> out(n);
  platform::fill_random(out);
  return out;
}

uint64_t random_below(uint64_t bound) {
  if (bound <= 1) return 0;
  // 2^64 mod bound: the draws below it are the surplus that a plain
  // remainder would fold onto the low values.
  const uint64_t surplus = (0 - bound) % bound;
  for (;;) {
    uint64_t draw = 0;
    platform::fill_random(std::span(reinterpret_cast<uint8_t*>(&draw), sizeof draw));
    if (draw >= surplus) return draw % bound;
  }
}

}  // namespace korvane
