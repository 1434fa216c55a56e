// The page's side of the window shell, without GTK: the script injected at
// document start that defines the page's shell object `window.__KORVANE__`
// (exactly invoke, listen, version, pickFolder and schemeUrl), the check of
// the messages that object sends, and the texts the shell answers with.
//
// Pure functions; any thread.
#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include "app/shell.h"

namespace korvane::app::bridge {

// The names of the two channels the script posts on: the program's
// commands, and the few operations of the shell itself.
inline constexpr std::string_view command_channel = "korvane";
inline constexpr std::string_view shell_channel = "korvaneShell";
// The DOM event type through which the shell hands events to the script.
inline constexpr std::string_view event_type = "korvane-shell-event";
// A message longer than this is refused unread.
inline constexpr size_t message_limit = 64u << 20;

// The user script for a program of `version`.
std::string user_script(std::string_view version);

// A command message of the page: the JSON text {"cmd": name, "args": object}.
struct CommandMessage {
  std::string name;
  std::string args;  // the JSON text of the arguments object
};
std::expected<CommandMessage, std::string> parse_command(std::string_view message);

// A message to the shell itself: {"op": name, ...}; `title` is the folder
// picker's.
struct ShellMessage {
  std::string op;
  std::string title;
};
std::expected<ShellMessage, std::string> parse_shell_message(std::string_view message);

// The text the script receives as a command's reply: {"ok": answer},
// {"error": record} or {"refused": text}.
std::string reply_text(const CommandReply& reply);

// The script that hands the event `name` with its JSON `payload` to the
// page's listeners.
std::string event_script(std::string_view name, std::string_view payload);

}  // namespace korvane::app::bridge
