// What the build step (korvane-embed-assets) writes into the program: the
// page's files compressed with brotli under their request paths, the hash
// source of the page's script, and the window icon as PNG bytes. Constant
// data; any thread.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace korvane::context::embedded {

struct File {
  std::string_view path;                 // the request path, "/index.html"
  std::span<const uint8_t> compressed;   // brotli
};

extern const std::span<const File> files;
// "'sha256-" + standard base64 of the script's SHA-256 + "'".
extern const std::string_view script_hash;
extern const std::span<const uint8_t> window_icon;

}  // namespace korvane::context::embedded
