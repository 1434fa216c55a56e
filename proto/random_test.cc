#include "proto/random.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>

namespace korvane {
namespace {

TEST(RandomBelow, EveryValueInRangeAndEquallyLikely) {
  EXPECT_EQ(random_below(0), 0u);
  EXPECT_EQ(random_below(1), 0u);

  std::array<int, 3> seen{};
  for (int i = 0; i < 3000; ++i) {
    const uint64_t value = random_below(3);
    ASSERT_LT(value, 3u);
    ++seen[value];
  }
  // 1000 each, give or take about 26: far outside chance below 850.
  for (const int count : seen) EXPECT_GT(count, 850);

  // A bound of three quarters of 2^64: a plain remainder of a 64-bit draw
  // gives every value below a quarter of 2^64 twice the weight of the others,
  // so half the draws would land there instead of a third.
  constexpr uint64_t bound = 0xC000000000000000u;
  int low = 0;
  for (int i = 0; i < 3000; ++i) {
    const uint64_t value = random_below(bound);
    ASSERT_LT(value, bound);
    if (value < bound / 3) ++low;
  }
  EXPECT_GT(low, 850);
  EXPECT_LT(low, 1150);
}

}  // namespace
}  // namespace korvane
