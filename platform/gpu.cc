#include "platform/gpu.h"

#include <fcntl.h>
#include <unistd.h>

#include <system_error>

namespace korvane {

bool has_gpu_render_node(const std::filesystem::path& devices) {
  std::error_code error;
  for (std::filesystem::directory_iterator it(devices, error), end; !error && it != end; it.increment(error)) {
    if (!it->path().filename().string().starts_with("renderD")) continue;
    // Opened as Mesa would open it; never waiting on whatever else is there.
    const int fd = ::open(it->path().c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) continue;
    ::close(fd);
    return true;
  }
  return false;
}

}  // namespace korvane
