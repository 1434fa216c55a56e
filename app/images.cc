#include "app/images.h"

#include <jpeglib.h>
#include <png.h>
#include <webp/decode.h>
#include <webp/encode.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <vector>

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

// Pixels as 8-bit RGBA rows, not premultiplied.
struct Pixels {
  uint32_t width = 0;
  uint32_t height = 0;
  std::vector<uint8_t> rgba{};
};

constexpr uint64_t kMostPixels = 16'000'000;

bool fits(uint64_t width, uint64_t height) { return width > 0 && height > 0 && width * height <= kMostPixels; }

std::optional<Pixels> decode_png(std::string_view bytes) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&image, bytes.data(), bytes.size())) return std::nullopt;
  if (!fits(image.width, image.height)) {
    png_image_free(&image);
    return std::nullopt;
  }
  image.format = PNG_FORMAT_RGBA;
  Pixels out{image.width, image.height, std::vector<uint8_t>(PNG_IMAGE_SIZE(image))};
  // The library frees its own state whether or not the read succeeds.
  if (!png_image_finish_read(&image, nullptr, out.rgba.data(), 0, nullptr)) return std::nullopt;
  return out;
}

// libjpeg reports errors by calling error_exit, which must not return:
// it jumps back to the reader or the writer, where only plain data is alive.
struct JpegErrors {
  jpeg_error_mgr manager;
  std::jmp_buf jump;

  // The manager to hand to libjpeg, quiet and jumping back on an error.
  jpeg_error_mgr* install() {
    jpeg_std_error(&manager);
    manager.error_exit = [](j_common_ptr common) { std::longjmp(reinterpret_cast<JpegErrors*>(common->err)->jump, 1); };
    manager.output_message = [](j_common_ptr) {};
    return &manager;
  }
};

bool decode_jpeg_into(std::string_view bytes, Pixels& out) {
  jpeg_decompress_struct info{};
  JpegErrors errors{};
  info.err = errors.install();
  if (setjmp(errors.jump)) {
    jpeg_destroy_decompress(&info);
    return false;
  }
  jpeg_create_decompress(&info);
  jpeg_mem_src(&info, reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<unsigned long>(bytes.size()));
  if (jpeg_read_header(&info, TRUE) != JPEG_HEADER_OK || !fits(info.image_width, info.image_height)) {
    jpeg_destroy_decompress(&info);
    return false;
  }
  info.out_color_space = JCS_EXT_RGBA;
  jpeg_start_decompress(&info);
  out.width = info.output_width;
  out.height = info.output_height;
  out.rgba.resize(size_t{out.width} * out.height * 4);
  while (info.output_scanline < info.output_height) {
    JSAMPROW row = out.rgba.data() + size_t{info.output_scanline} * out.width * 4;
    jpeg_read_scanlines(&info, &row, 1);
  }
  jpeg_finish_decompress(&info);
  jpeg_destroy_decompress(&info);
  return true;
}

std::optional<Pixels> decode_jpeg(std::string_view bytes) {
  Pixels out;
  if (!decode_jpeg_into(bytes, out)) return std::nullopt;
  return out;
}

std::optional<Pixels> decode_webp(std::string_view bytes) {
  const auto* data = reinterpret_cast<const uint8_t*>(bytes.data());
  int width = 0, height = 0;
  if (!WebPGetInfo(data, bytes.size(), &width, &height) || !fits(width, height)) return std::nullopt;
  uint8_t* decoded = WebPDecodeRGBA(data, bytes.size(), &width, &height);
  if (!decoded) return std::nullopt;
  Pixels out{static_cast<uint32_t>(width), static_cast<uint32_t>(height), {}};
  out.rgba.assign(decoded, decoded + size_t{out.width} * out.height * 4);
  WebPFree(decoded);
  return out;
}

std::optional<Pixels> decode(std::string_view bytes) {
  const std::string_view type = content_type(bytes);
  if (type == "image/png") return decode_png(bytes);
  if (type == "image/jpeg") return decode_jpeg(bytes);
  if (type == "image/webp") return decode_webp(bytes);
  return std::nullopt;
}

// The filter's colour matrix: grayscale(a) keeps (1 - a) of each channel
// and adds a of the luminance (Rec. 709 weights), brightness(b) scales the
// result; both in sRGB, alpha untouched. On libwebp's ARGB words.
void dim_in_place(WebPPicture& picture) {
  constexpr float kGrey = 0.7f;
  constexpr float kBright = 0.7f;
  for (int y = 0; y < picture.height; ++y) {
    uint32_t* row = picture.argb + static_cast<size_t>(y) * static_cast<size_t>(picture.argb_stride);
    for (int x = 0; x < picture.width; ++x) {
      const uint32_t argb = row[x];
      const float rgb[3] = {static_cast<float>((argb >> 16) & 0xFF), static_cast<float>((argb >> 8) & 0xFF),
                            static_cast<float>(argb & 0xFF)};
      const float luminance = 0.2126f * rgb[0] + 0.7152f * rgb[1] + 0.0722f * rgb[2];
      uint32_t out = argb & 0xFF000000u;
      for (int c = 0; c < 3; ++c) {
        const float value = kBright * ((1 - kGrey) * rgb[c] + kGrey * luminance);
        out |= static_cast<uint32_t>(std::lround(std::min(255.0f, value))) << (16 - 8 * c);
      }
      row[x] = out;
    }
  }
}

bool opaque(const WebPPicture& picture) {
  for (int y = 0; y < picture.height; ++y) {
    const uint32_t* row = picture.argb + static_cast<size_t>(y) * static_cast<size_t>(picture.argb_stride);
    for (int x = 0; x < picture.width; ++x) {
      if ((row[x] >> 24) != 0xFF) return false;
    }
  }
  return true;
}

// Quality 90 with the fastest method: a third of the default method's time
// for a cover (3.6 against 10.4 ms for 300 x 400), for a file half as large
// again, a few kilobytes. A library shows hundreds of them at once.
std::optional<std::string> encode_webp(WebPPicture& picture) {
  WebPConfig config;
  if (!WebPConfigInit(&config)) return std::nullopt;
  config.quality = 90;
  config.method = 0;
  WebPMemoryWriter writer;
  WebPMemoryWriterInit(&writer);
  picture.writer = WebPMemoryWrite;
  picture.custom_ptr = &writer;
  std::optional<std::string> out;
  if (WebPEncode(&config, &picture) && writer.size > 0) out.emplace(reinterpret_cast<const char*>(writer.mem), writer.size);
  WebPMemoryWriterClear(&writer);
  return out;
}

std::optional<std::string> encode_jpeg(const WebPPicture& picture) {
  jpeg_compress_struct info{};
  JpegErrors errors{};
  info.err = errors.install();
  unsigned char* memory = nullptr;
  unsigned long size = 0;
  if (setjmp(errors.jump)) {
    jpeg_destroy_compress(&info);
    std::free(memory);
    return std::nullopt;
  }
  jpeg_create_compress(&info);
  jpeg_mem_dest(&info, &memory, &size);
  info.image_width = static_cast<JDIMENSION>(picture.width);
  info.image_height = static_cast<JDIMENSION>(picture.height);
  // libwebp's ARGB words lie in memory as B, G, R, A on a little-endian machine.
  static_assert(std::endian::native == std::endian::little);
  info.input_components = 4;
  info.in_color_space = JCS_EXT_BGRA;
  jpeg_set_defaults(&info);
  jpeg_set_quality(&info, 90, TRUE);
  jpeg_start_compress(&info, TRUE);
  while (info.next_scanline < info.image_height) {
    auto* row = reinterpret_cast<JSAMPROW>(picture.argb + size_t{info.next_scanline} * static_cast<size_t>(picture.argb_stride));
    jpeg_write_scanlines(&info, &row, 1);
  }
  jpeg_finish_compress(&info);
  jpeg_destroy_compress(&info);
  std::optional<std::string> out;
  if (size > 0) out.emplace(reinterpret_cast<char*>(memory), size);
  std::free(memory);
  return out;
}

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
  const bool dim = word == "dim";
  if (!dim && word != "cover") return std::nullopt;
  // "<width>/<name>": the width in plain decimal digits, without a leading zero.
  const size_t cut = rest.find('/');
  if (cut == std::string::npos || cut == 0 || cut > 4 || rest[0] == '0') return std::nullopt;
  uint32_t width = 0;
  for (size_t i = 0; i < cut; ++i) {
    if (rest[i] < '0' || rest[i] > '9') return std::nullopt;
    width = width * 10 + static_cast<uint32_t>(rest[i] - '0');
  }
  if (width > kWidestCover) return std::nullopt;
  return ImageRoute{dim ? ImageRoute::Kind::dimmed_cover : ImageRoute::Kind::cover, rest.substr(cut + 1), width};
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

std::optional<std::string> tile_cover(std::string_view bytes, uint32_t width, bool dim) {
  if (width == 0) return std::nullopt;
  auto pixels = decode(bytes);
  if (!pixels) return std::nullopt;
  WebPPicture picture;
  if (!WebPPictureInit(&picture)) return std::nullopt;
  picture.use_argb = 1;
  picture.width = static_cast<int>(pixels->width);
  picture.height = static_cast<int>(pixels->height);
  bool made = WebPPictureImportRGBA(&picture, pixels->rgba.data(), static_cast<int>(pixels->width * 4));
  pixels->rgba = {};
  // The middle of the picture in the tile's shape, 2 wide to 3 high.
  const uint64_t w = pixels->width, h = pixels->height;
  const uint64_t cut_w = std::max<uint64_t>(1, std::min(w, h * 2 / 3));
  const uint64_t cut_h = std::max<uint64_t>(1, std::min(h, (w * 3 + 1) / 2));
  made = made && WebPPictureCrop(&picture, static_cast<int>((w - cut_w) / 2), static_cast<int>((h - cut_h) / 2),
                                 static_cast<int>(cut_w), static_cast<int>(cut_h));
  // Scaled down to the tile's pixels by averaging (libwebp's rescaler
  // weighs by alpha), never up: a larger picture would only cost more to
  // decode and to hold.
  if (made && width < cut_w) {
    const auto height = static_cast<int>(std::max<uint64_t>(1, (cut_h * width + cut_w / 2) / cut_w));
    made = WebPPictureRescale(&picture, static_cast<int>(width), height);
  }
  if (made && dim) dim_in_place(picture);
  if (!made) {
    WebPPictureFree(&picture);
    return std::nullopt;
  }
  // An opaque cover goes out as a JPEG: the page decodes it in about half
  // the time of a WebP of the same pixels, and a scroll decodes every cover
  // it brings into view that the engine no longer holds decoded.
  std::optional<std::string> out = opaque(picture) ? encode_jpeg(picture) : encode_webp(picture);
  WebPPictureFree(&picture);
  return out;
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
  if (target->kind == ImageRoute::Kind::cover || target->kind == ImageRoute::Kind::dimmed_cover) {
    auto made = tile_cover(**bytes, target->width, target->kind == ImageRoute::Kind::dimmed_cover);
    if (!made) return not_found();
    **bytes = std::move(*made);
  }
  SchemeResponse response;
  response.status = 200;
  response.content_type = std::string(content_type(**bytes));
  response.cache_control = "max-age=31536000, immutable";
  response.body = std::move(**bytes);
  return response;
}

}  // namespace korvane::app::images
