#include "platform/memory.h"

#include <malloc.h>

#include <mutex>

namespace korvane {

void return_large_buffers_to_system() {
  static std::once_flag once;
  std::call_once(once, [] {
    // Setting the threshold also turns off its sliding.
    ::mallopt(M_MMAP_THRESHOLD, 1024 * 1024);
  });
}

void return_freed_memory() { ::malloc_trim(0); }

}  // namespace korvane
