// The "krvn" scheme: the page's only way to pictures from the service.
// "picture/<id>" and "asset/<name>" (percent-encoded as one component) are
// answered from the launcher's picture caches, fetching a missing picture
// first. "cover/<width>/<name>" is that asset as a library tile shows it:
// cut to the tile's shape and made as many pixels wide as the tile is on
// the screen, so that the page decodes a small picture and draws it
// without scaling; "dim/<width>/<name>" is the same, greyed and darkened as
// a dimmed tile shows it, so that the page draws a plain picture instead of
// filtering one on every paint. Everything else, and every request after a
// failed start, is a 404 with an empty body.
//
// Pure functions and one blocking call into the launcher; any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/shell.h"

namespace korvane {
class Launcher;
}

namespace korvane::app::images {

struct ImageRoute {
  enum class Kind { asset, picture, cover, dimmed_cover };
  Kind kind;
  std::string name;  // the asset name or the picture id, not yet checked
  uint32_t width = 0;  // a cover's width in pixels, 1 to kWidestCover
  bool operator==(const ImageRoute&) const = default;
};

// Wider than a tile on any screen: a tile is under 360 CSS pixels wide.
constexpr uint32_t kWidestCover = 2048;

// Decodes the whole path once, then reads "/<word>/<rest>"; none for
// anything else.
std::optional<ImageRoute> route(std::string_view path);

// The content type by the file's first bytes: PNG, JPEG, WebP, else
// "application/octet-stream".
std::string_view content_type(std::string_view bytes);

// The picture in `bytes` (PNG, JPEG or WebP) as a tile of `width` pixels
// shows it: its middle cut to the tile's shape (2 wide to 3 high, as
// "object-fit: cover" would crop it), scaled down to `width` (never up), and
// when `dim` greyed and darkened as the CSS filter "grayscale(0.7)
// brightness(0.7)" would draw it; a JPEG when it is opaque, a WebP
// otherwise. None when the bytes do not decode or the picture is larger
// than 16 million pixels.
std::optional<std::string> tile_cover(std::string_view bytes, uint32_t width, bool dim);

// The answer to one request; never fails (every failure is the 404).
SchemeResponse serve(const std::shared_ptr<Launcher>& launcher, std::string_view path);

}  // namespace korvane::app::images
