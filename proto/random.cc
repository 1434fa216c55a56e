#include "proto/random.h"

#include "platform/random.h"

namespace korvane {

void random_bytes(std::span<uint8_t> out) { platform::fill_random(out); }

std::vector<uint8_t> random_bytes(size_t n) {
  std::vector<uint8_t> out(n);
  platform::fill_random(out);
  return out;
}

}  // namespace korvane
