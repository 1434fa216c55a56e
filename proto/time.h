// The clock of the records: whole seconds since 1970-01-01 UTC. Stateless;
// any thread.
#pragma once

#include <chrono>
#include <cstdint>

namespace korvane {

// Seconds since 1970 by the system clock, fractions dropped; a clock set
// before 1970 gives 0, never a negative time.
int64_t unix_now();

// The same rule for a given moment.
int64_t unix_seconds(std::chrono::system_clock::time_point moment);

}  // namespace korvane
