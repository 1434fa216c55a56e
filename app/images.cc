#include "app/images.h"

#include "core/launcher.h"
#include "proto/json_file.h"
#include "proto/utf8.h"

namespace korvane::app::images {

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      const int high = hex_value(text[i + 1]);
      const int low = hex_value(text[i + 2]);
      if (high >= 0 && low >= 0) {
        out += static_cast<char>(high * 16 + low);
        i += 2;
        continue;
      }
    }
    out += text[i];
  }
  return out;
}

SchemeResponse not_found() { return {404, {}, {}, {}}; }

}  // namespace

std::optional<ImageRoute> route(std::string_view path) {
  const std::string text = percent_decode(path);
  if (!is_valid_utf8(text)) return std::nullopt;
  if (text.empty() || text[0] != '/') return std::nullopt;
  const size_t slash = text.find('/', 1);
  if (slash == std::string::npos) return std::nullopt;
  const std::string_view word = std::string_view(text).substr(1, slash - 1);
  std::string rest = text.substr(slash + 1);
  if (word == "asset") return ImageRoute{ImageRoute::Kind::asset, std::move(rest)};
  if (word == "picture") return ImageRoute{ImageRoute::Kind::picture, std::move(rest)};
  return std::nullopt;
}

std::string_view content_type(std::string_view bytes) {
  if (bytes.size() >= 8 && bytes.substr(0, 8) == std::string_view("\x89PNG\r\n\x1a\n", 8)) {
    return "image/png";
  }
  if (bytes.size() >= 3 && bytes.substr(0, 3) == "\xFF\xD8\xFF") return "image/jpeg";
  if (bytes.size() >= 12 && bytes.substr(0, 4) == "RIFF" && bytes.substr(8, 4) == "WEBP") {
    return "image/webp";
  }
  return "application/octet-stream";
}

SchemeResponse serve(const std::shared_ptr<Launcher>& launcher, std::string_view path) {
  if (!launcher) return not_found();
  auto target = route(path);
  if (!target) return not_found();
  auto file = target->kind == ImageRoute::Kind::picture ? launcher->cached_picture(target->name)
                                                        : launcher->cached_asset(target->name);
  if (!file) return not_found();
  auto bytes = read_file_bytes(*file);
  if (!bytes || !*bytes) return not_found();
  SchemeResponse response;
  response.status = 200;
  response.content_type = std::string(content_type(**bytes));
  response.cache_control = "max-age=31536000, immutable";
  response.body = std::move(**bytes);
  return response;
}

}  // namespace korvane::app::images
