#include "proto/time.h"

#include <gtest/gtest.h>

namespace korvane {
namespace {

using std::chrono::milliseconds;
using std::chrono::system_clock;

TEST(UnixTime, DropsFractionsAndNeverGoesNegative) {
  const system_clock::time_point epoch{};
  EXPECT_EQ(unix_seconds(epoch - milliseconds(100)), 0);  // 1969-12-31 23:59:59.9
  EXPECT_EQ(unix_seconds(epoch - std::chrono::hours(24 * 365)), 0);
  EXPECT_EQ(unix_seconds(epoch), 0);
  EXPECT_EQ(unix_seconds(epoch + milliseconds(1999)), 1);
  EXPECT_EQ(unix_seconds(epoch + std::chrono::seconds(4102444800)), 4102444800);  // 2100
}

TEST(UnixTime, NowFollowsTheSystemClock) {
  // The same clock on both sides: time() reads the kernel's coarse clock,
  // which may lag the system clock by a tick.
  const int64_t before = unix_seconds(system_clock::now());
  const int64_t now = unix_now();
  EXPECT_GE(now, before);
  EXPECT_LE(now, unix_seconds(system_clock::now()));
}

}  // namespace
}  // namespace korvane
