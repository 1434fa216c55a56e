#include "platform/random.h"

#include <sys/random.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace korvane::platform {

void fill_random(std::span<uint8_t> out) {
  size_t filled = 0;
  while (filled < out.size()) {
    // Requests above 256 bytes may come back short; a signal may interrupt
    // the call before the pool is ready. Both are retried.
    const ssize_t got = getrandom(out.data() + filled, out.size() - filled, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      std::fputs("the operating system's random source failed\n", stderr);
      std::abort();
    }
    filled += static_cast<size_t>(got);
  }
}

}  // namespace korvane::platform
