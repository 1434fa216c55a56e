// The "krvn" scheme: the page's only way to pictures from the service.
// "picture/<id>" and "asset/<name>" (percent-encoded as one component) are
// answered from the launcher's picture caches, fetching a missing picture
// first; "dim/<name>" is that asset as a dimmed library tile shows it,
// greyed and darkened here once, so that the page draws a plain picture
// instead of filtering one on every paint. Everything else, and every
// request after a failed start, is a 404 with an empty body.
//
// Pure functions and one blocking call into the launcher; any thread.
#pragma once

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
  enum class Kind { asset, picture, dimmed_asset };
  Kind kind;
  std::string name;  // the asset name or the picture id, not yet checked
  bool operator==(const ImageRoute&) const = default;
};

// Decodes the whole path once, then reads "/<word>/<rest>"; none for
// anything else.
std::optional<ImageRoute> route(std::string_view path);

// The content type by the file's first bytes: PNG, JPEG, WebP, else
// "application/octet-stream".
std::string_view content_type(std::string_view bytes);

// The picture in `bytes` (PNG, JPEG or WebP) greyed and darkened as the CSS
// filter "grayscale(0.7) brightness(0.7)" would draw it, as a WebP; none when
// the bytes do not decode or the picture is larger than 16 million pixels.
std::optional<std::string> dimmed(std::string_view bytes);

// The answer to one request; never fails (every failure is the 404).
SchemeResponse serve(const std::shared_ptr<Launcher>& launcher, std::string_view path);

}  // namespace korvane::app::images
