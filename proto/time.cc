/*
 * Converts clock moments to whole seconds; the sign is tested first, because the cast would round
 * slightly negative times to 0.
 */
#include "proto/time.h"

namespace korvane {

int64_t unix_seconds(std::chrono::system_clock::time_point moment) {
  const auto since_epoch = moment.time_since_epoch();
  if (since_epoch.count() < 0) return 0;
  return std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count();
}

int64_t unix_now() { return unix_seconds(std::chrono::system_clock::now()); }

}  // namespace korvane
