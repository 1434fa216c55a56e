// CommandError: the {code, message} record in which every failure of a
// command reaches the page, made from the core's CoreError in one place
// (`command_error`); and StartupError, the failure of the launcher's start
// kept for the page. Plain values; safe to hand between threads.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "proto/error.h"
#include "proto/json.h"

namespace korvane::app {

struct CommandError {
  std::string code;
  std::string message;

  bool operator==(const CommandError&) const = default;
  static constexpr std::string_view json_name = "CommandError";
  static constexpr auto json_fields() {
    return std::tuple{json::field("code", &CommandError::code),
                      json::field("message", &CommandError::message)};
  }
};

// The code of each CoreError variant, a full disk first; a service error
// keeps the service's own code (also an empty one). The message is the
// error's display text.
CommandError command_error(const CoreError& error);

// None when the launcher started, else the failure of its start.
using StartupError = std::optional<CommandError>;

}  // namespace korvane::app
