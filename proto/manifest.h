// The build manifest: the publisher's description of one build of one game
// for one platform (`Manifest` with its `Launch` and `FileEntry` records),
// the platforms, and the one way manifest text becomes a `Manifest`
// (`Manifest::parse`, which always validates). The program never writes a
// manifest. Records are plain values; the functions are pure (any thread).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "proto/json.h"

namespace korvane {

// A build's platform. The order of the values is the order of a map keyed
// by platform (not the alphabetical order of the names).
struct Platform {
  enum Value : uint8_t { linux_x86_64, windows_x86_64, macos_universal };

  constexpr Platform() = default;
  constexpr Platform(Value v) : value(v) {}  // NOLINT: implicit by design

  // Exact, case-sensitive match of "linux-x86_64", "windows-x86_64",
  // "macos-universal".
  static std::optional<Platform> from_name(std::string_view name);
  std::string_view name() const;
  // The platform this program is built for.
  static constexpr Platform current() { return linux_x86_64; }

  auto operator<=>(const Platform&) const = default;

  Value value = linux_x86_64;
};

struct Launch {
  std::string exe;
  std::vector<std::string> args;

  bool operator==(const Launch&) const = default;
  static constexpr std::string_view json_name = "Launch";
  static constexpr auto json_fields() {
    return std::tuple{json::field("exe", &Launch::exe),
                      json::field("args", &Launch::args, json::Absent::defaulted)};
  }
};

struct FileEntry {
  std::string path;
  uint64_t size = 0;
  std::string sha256;
  bool exec = false;

  bool operator==(const FileEntry&) const = default;
  static constexpr std::string_view json_name = "FileEntry";
  static constexpr auto json_fields() {
    return std::tuple{json::field("path", &FileEntry::path), json::field("size", &FileEntry::size),
                      json::field("sha256", &FileEntry::sha256),
                      json::field("exec", &FileEntry::exec, json::Absent::defaulted)};
  }
};

struct Manifest {
  uint32_t format = 0;
  std::string game;
  std::string version;
  Platform platform;
  Launch launch;
  std::vector<FileEntry> files;
  int64_t published_at = 0;

  bool operator==(const Manifest&) const = default;
  static constexpr std::string_view json_name = "Manifest";
  static constexpr auto json_fields() {
    using M = Manifest;
    return std::tuple{json::field("format", &M::format),   json::field("game", &M::game),
                      json::field("version", &M::version), json::field("platform", &M::platform),
                      json::field("launch", &M::launch),   json::field("files", &M::files),
                      json::field("published_at", &M::published_at)};
  }
};

namespace json {
// A platform is its name as a string; an object with exactly one member,
// named after the platform and holding null, is read too.
template <>
struct Codec<Platform> {
  static bool read(Reader& r, Platform& out);
  static bool write(Writer& w, Platform value) {
    w.string(value.name());
    return true;
  }
};
}  // namespace json

}  // namespace korvane
