/*
 * Turns a CoreError into the code and text that the page receives, choosing the code by the
 * error's variant unless the disk is full.
 */
#include "app/command_error.h"

#include <variant>

namespace korvane::app {

namespace {

// There is no catch-all overload, so std::visit stops compiling when CoreError gains an
// alternative that has no code here.
struct CodeOf {
  std::string operator()(const CoreError::Io&) const { return "io"; }
  std::string operator()(const CoreError::BadFile&) const { return "bad_file"; }
  std::string operator()(const CoreError::BadUrl&) const { return "bad_url"; }
  std::string operator()(const CoreError::Offline&) const { return "offline"; }
  std::string operator()(const CoreError::Service& e) const { return e.error; }
  std::string operator()(const CoreError::Cancelled&) const { return "cancelled"; }
  std::string operator()(const CoreError::HashMismatch&) const { return "hash_mismatch"; }
  std::string operator()(const CoreError::PathTooLong&) const { return "path_too_long"; }
  std::string operator()(const CoreError::Unverified&) const { return "unverified"; }
  std::string operator()(const CoreError::DiskFull&) const { return "disk_full"; }
  std::string operator()(const CoreError::BadName&) const { return "bad_name"; }
  std::string operator()(const CoreError::NotInstalled&) const { return "not_installed"; }
  std::string operator()(const CoreError::Unavailable&) const { return "unavailable"; }
  std::string operator()(const CoreError::Damaged&) const { return "damaged"; }
  std::string operator()(const CoreError::Busy&) const { return "busy"; }
  std::string operator()(const CoreError::GameRunning&) const { return "running"; }
};

}  // namespace

CommandError command_error(const CoreError& error) {
  // The disk is asked about first because a full one can also arrive as an OS error: ENOSPC would
  // otherwise be named after its variant, and the page could not tell it from other failures.
  std::string code = error.is_disk_full() ? "disk_full" : std::visit(CodeOf{}, error.value);
  return {std::move(code), error.display()};
}

}  // namespace korvane::app
