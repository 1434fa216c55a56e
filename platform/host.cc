#include "platform/host.h"

#include <unistd.h>

#include <climits>
#include <cstring>
#include <vector>

namespace korvane {

std::optional<std::string> host_name() {
  // HOST_NAME_MAX excludes the terminator; one more byte so that a name of
  // the full length still ends in a NUL we put there ourselves (gethostname
  // need not terminate a truncated name).
  std::vector<char> buffer(HOST_NAME_MAX + 2, '\0');
  if (::gethostname(buffer.data(), buffer.size() - 1) != 0) return std::nullopt;
  return std::string(buffer.data(), ::strnlen(buffer.data(), buffer.size()));
}

}  // namespace korvane
