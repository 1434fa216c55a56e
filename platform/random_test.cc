#include "platform/random.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

namespace korvane::platform {
namespace {

// Large requests are served by several getrandom calls; every byte must be
// written. Two megabytes of zeros surviving a fill is beyond chance.
TEST(FillRandom, FillsLargeBuffersCompletely) {
  std::vector<uint8_t> buffer(2 << 20, 0);
  fill_random(buffer);
  const auto zeros = std::count(buffer.begin(), buffer.end(), uint8_t{0});
  // About 1/256 of the bytes are zero by chance; far fewer than half.
  EXPECT_LT(zeros, static_cast<long>(buffer.size() / 64));
  // The tail, filled last, is not left untouched.
  EXPECT_FALSE(std::all_of(buffer.end() - 64, buffer.end(), [](uint8_t b) { return b == 0; }));
}

TEST(FillRandom, EmptyRequestIsFine) { fill_random({}); }

}  // namespace
}  // namespace korvane::platform
