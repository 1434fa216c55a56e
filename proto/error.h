// CoreError: the one error type of the core. Every operation of the records,
// the service client, the account, the launcher, the engine and play returns
// its result or a CoreError (`Result<T>`); bad input of any kind becomes one
// of these values, never a crash. A value type: moved to its receiver, safe
// to hand between threads.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <variant>

#include "proto/variant_access.h"

namespace korvane {

struct CoreError : VariantAccess<CoreError> {
  // The variants, in tag order.
  struct Io {
    // errno-style code. With an empty `message` the error reads as the
    // system's text for the code followed by " (os error N)"; with a
    // message it reads as the message, and the code (may be 0) says only
    // what kind of failure it was.
    int code = 0;
    std::string message;
  };
  struct BadFile {
    std::filesystem::path path;
    std::string message;
  };
  struct BadUrl {
    std::string text;
  };
  struct Offline {
    std::string text;
  };
  struct Service {
    uint16_t status = 0;
    std::string error;
    std::string message;
  };
  struct Cancelled {};
  struct HashMismatch {
    std::string id;
  };
  struct PathTooLong {
    std::filesystem::path path;
    uint64_t limit = 0;
  };
  struct Unverified {
    std::string game;
    std::string version;
  };
  struct DiskFull {
    uint64_t needed = 0;
    uint64_t free = 0;
  };
  struct BadName {
    std::string name;
  };
  struct NotInstalled {
    std::string game;
  };
  struct Unavailable {
    std::string game;
  };
  struct Damaged {
    std::string game;
  };
  struct Busy {
    std::string game;
  };
  struct GameRunning {
    std::string game;
  };

  using Value = std::variant<Io, BadFile, BadUrl, Offline, Service, Cancelled, HashMismatch,
                             PathTooLong, Unverified, DiskFull, BadName, NotInstalled,
                             Unavailable, Damaged, Busy, GameRunning>;

  template <typename V>
    requires std::is_constructible_v<Value, V&&>
  CoreError(V&& v) : value(std::forward<V>(v)) {}  // NOLINT: implicit by design

  // An operating-system error, read from errno-style `code`.
  static CoreError os(int code) { return Io{code, {}}; }
  // An I/O error with a text of its own; `code` tells its kind (0: none).
  static CoreError io(std::string message, int code = 0) { return Io{code, std::move(message)}; }

  size_t tag() const { return value.index(); }

  // The text a person reads.
  std::string display() const;

  // DiskFull, or an I/O error whose kind is a full disk (ENOSPC, EDQUOT).
  bool is_disk_full() const;

  Value value;
};

template <typename T>
using Result = std::expected<T, CoreError>;
using Status = std::expected<void, CoreError>;

// A failed Result from any CoreError variant: `return fail(CoreError::Busy{game});`
inline std::unexpected<CoreError> fail(CoreError e) { return std::unexpected<CoreError>(std::move(e)); }

// The error of the last failed system call, from errno.
std::unexpected<CoreError> fail_errno();

// A text in quoted form: between double quotes, with \" \\ \t \r \n \0
// escaped, and unprintable characters and combining marks as \u{hex}.
std::string quoted_form(std::string_view text);

// A path as text; parts that are not valid UTF-8 read as U+FFFD.
std::string path_text(const std::filesystem::path& path);

}  // namespace korvane
