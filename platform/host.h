// The computer's host name as the system reports it (gethostname), for the
// device name shown to the service. Raw: not trimmed and not checked for
// UTF-8; the caller decides what counts as usable. A free function; any thread.
#pragma once

#include <optional>
#include <string>

namespace korvane {

// The host name up to its first NUL, or none when the system cannot give it.
std::optional<std::string> host_name();

}  // namespace korvane
