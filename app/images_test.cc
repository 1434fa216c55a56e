// The tile covers of the picture scheme: each picture format cut to the
// tile's shape, scaled to the tile's width and, for a dimmed tile, greyed
// and darkened as the page's filter would draw it; refusals of what does not
// decode.
#include <gtest/gtest.h>
#include <jpeglib.h>
#include <png.h>
#include <webp/decode.h>
#include <webp/encode.h>

#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

#include "app/images.h"

namespace korvane::app {
namespace {

struct Rgba {
  int r, g, b, a;
};

// Six 32 x 32 blocks, two in a row, three rows: a picture in the tile's own
// shape. Saturated, dark, light, half transparent and two more.
constexpr int kBlock = 32;
constexpr int kColumns = 2;
const std::vector<Rgba> kBlocks = {{220, 40, 30, 255}, {20, 90, 160, 255}, {240, 235, 200, 255},
                                   {60, 200, 90, 128}, {10, 10, 10, 255},  {130, 60, 200, 255}};

std::vector<uint8_t> blocks_rgba() {
  std::vector<uint8_t> out;
  for (int y = 0; y < kBlock * 3; ++y) {
    for (int x = 0; x < kBlock * kColumns; ++x) {
      const Rgba& c = kBlocks[static_cast<size_t>(y / kBlock * kColumns + x / kBlock)];
      out.insert(out.end(), {static_cast<uint8_t>(c.r), static_cast<uint8_t>(c.g), static_cast<uint8_t>(c.b),
                             static_cast<uint8_t>(c.a)});
    }
  }
  return out;
}
int blocks_width() { return kBlock * kColumns; }
constexpr int kBlocksHeight = kBlock * 3;

// `pixels` in that format as a PNG file; empty if libpng refuses them.
std::string png_of(uint32_t width, uint32_t height, uint32_t format, const std::vector<uint8_t>& pixels) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  image.width = width;
  image.height = height;
  image.format = format;
  png_alloc_size_t size = 0;
  if (!png_image_write_to_memory(&image, nullptr, &size, 0, pixels.data(), 0, nullptr)) return {};
  std::string out(size, '\0');
  if (!png_image_write_to_memory(&image, out.data(), &size, 0, pixels.data(), 0, nullptr)) return {};
  out.resize(size);
  return out;
}

std::string png_of_blocks() {
  return png_of(static_cast<uint32_t>(blocks_width()), kBlocksHeight, PNG_FORMAT_RGBA, blocks_rgba());
}

// Opaque: JPEG has no alpha, so the last block comes out as its colour alone.
std::string jpeg_of_blocks() {
  auto pixels = blocks_rgba();
  jpeg_compress_struct info{};
  jpeg_error_mgr errors{};
  info.err = jpeg_std_error(&errors);
  jpeg_create_compress(&info);
  unsigned char* memory = nullptr;
  unsigned long size = 0;
  jpeg_mem_dest(&info, &memory, &size);
  info.image_width = static_cast<JDIMENSION>(blocks_width());
  info.image_height = kBlocksHeight;
  info.input_components = 4;
  info.in_color_space = JCS_EXT_RGBA;
  jpeg_set_defaults(&info);
  jpeg_set_quality(&info, 100, TRUE);
  jpeg_start_compress(&info, TRUE);
  while (info.next_scanline < info.image_height) {
    JSAMPROW row = pixels.data() + size_t{info.next_scanline} * static_cast<size_t>(blocks_width()) * 4;
    jpeg_write_scanlines(&info, &row, 1);
  }
  jpeg_finish_compress(&info);
  jpeg_destroy_compress(&info);
  std::string out(reinterpret_cast<char*>(memory), size);
  std::free(memory);
  return out;
}

std::string webp_of_blocks() {
  auto pixels = blocks_rgba();
  uint8_t* memory = nullptr;
  const size_t size = WebPEncodeLosslessRGBA(pixels.data(), blocks_width(), kBlocksHeight, blocks_width() * 4, &memory);
  std::string out(reinterpret_cast<char*>(memory), size);
  WebPFree(memory);
  return out;
}

// What "grayscale(0.7) brightness(0.7)" makes of one channel.
int filtered(const Rgba& c, int channel) {
  const double luminance = 0.2126 * c.r + 0.7152 * c.g + 0.0722 * c.b;
  const int value[] = {c.r, c.g, c.b};
  return static_cast<int>(std::lround(0.7 * (0.3 * value[channel] + 0.7 * luminance)));
}

// A made cover decoded: its size and RGBA pixels.
struct Decoded {
  int width = 0;
  int height = 0;
  std::vector<uint8_t> rgba;
  const uint8_t* at(int x, int y) const { return rgba.data() + (size_t(y) * size_t(width) + size_t(x)) * 4; }
};

std::optional<Decoded> decode_jpeg(const std::string& bytes) {
  jpeg_decompress_struct info{};
  jpeg_error_mgr errors{};
  info.err = jpeg_std_error(&errors);
  jpeg_create_decompress(&info);
  jpeg_mem_src(&info, reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<unsigned long>(bytes.size()));
  jpeg_read_header(&info, TRUE);
  info.out_color_space = JCS_EXT_RGBA;
  jpeg_start_decompress(&info);
  Decoded out{static_cast<int>(info.output_width), static_cast<int>(info.output_height), {}};
  out.rgba.resize(size_t(out.width) * size_t(out.height) * 4);
  while (info.output_scanline < info.output_height) {
    JSAMPROW row = out.rgba.data() + size_t{info.output_scanline} * size_t(out.width) * 4;
    jpeg_read_scanlines(&info, &row, 1);
  }
  jpeg_finish_decompress(&info);
  jpeg_destroy_decompress(&info);
  return out;
}

// A made cover must be a JPEG when it is opaque and a WebP when it is not.
std::optional<Decoded> decode_made(const std::optional<std::string>& bytes, bool alpha) {
  if (!bytes) return std::nullopt;
  if (!alpha) {
    if (images::content_type(*bytes) != "image/jpeg") return std::nullopt;
    return decode_jpeg(*bytes);
  }
  if (images::content_type(*bytes) != "image/webp") return std::nullopt;
  Decoded out;
  uint8_t* pixels = WebPDecodeRGBA(reinterpret_cast<const uint8_t*>(bytes->data()), bytes->size(), &out.width, &out.height);
  if (!pixels) return std::nullopt;
  out.rgba.assign(pixels, pixels + size_t(out.width) * size_t(out.height) * 4);
  WebPFree(pixels);
  return out;
}

TEST(TileCoverTest, EachFormatComesOutAtTheTilesWidthAndDimmedAsTheFilterDrawsIt) {
  struct Case {
    const char* format;
    std::string bytes;
    bool alpha;
  };
  const std::vector<Case> cases = {
      {"png", png_of_blocks(), true}, {"jpeg", jpeg_of_blocks(), false}, {"webp", webp_of_blocks(), true}};
  for (const auto& c : cases) {
    ASSERT_FALSE(c.bytes.empty()) << c.format;
    // As large as it came, and at half of that; plain and dimmed.
    for (const int width : {blocks_width(), blocks_width() / 2}) {
      for (const bool dim : {false, true}) {
        SCOPED_TRACE(std::string(c.format) + " at " + std::to_string(width) + (dim ? " dimmed" : ""));
        auto made = decode_made(images::tile_cover(c.bytes, static_cast<uint32_t>(width), dim), c.alpha);
        ASSERT_TRUE(made);
        EXPECT_EQ(made->width, width);
        EXPECT_EQ(made->height, width * 3 / 2);
        const int block = width / kColumns;
        for (size_t i = 0; i < kBlocks.size(); ++i) {
          SCOPED_TRACE(i);
          // The middle of a block, away from the mixing of neighbours.
          const int x = int(i % kColumns) * block + block / 2, y = int(i / kColumns) * block + block / 2;
          const uint8_t* pixel = made->at(x, y);
          const Rgba& want = kBlocks[i];
          const int plain[] = {want.r, want.g, want.b};
          for (int channel = 0; channel < 3; ++channel) {
            EXPECT_NEAR(pixel[channel], dim ? filtered(want, channel) : plain[channel], 6) << "channel " << channel;
          }
          EXPECT_NEAR(pixel[3], c.alpha ? want.a : 255, 1);
        }
      }
    }
  }
}

// A picture of three bands across its long side, the middle one `inside`:
// what a tile crops away lies in the outer bands.
std::string banded(uint32_t width, uint32_t height, uint32_t outer) {
  std::vector<uint8_t> pixels;
  const bool tall = height > width;
  for (uint32_t y = 0; y < height; ++y) {
    for (uint32_t x = 0; x < width; ++x) {
      const uint32_t along = tall ? y : x, length = tall ? height : width;
      const bool out = along < outer || along >= length - outer;
      pixels.insert(pixels.end(), {uint8_t(out ? 250 : 20), uint8_t(out ? 20 : 200), 40, 255});
    }
  }
  return png_of(width, height, PNG_FORMAT_RGBA, pixels);
}

TEST(TileCoverTest, APictureOfAnotherShapeIsCutToItsMiddleAndNeverScaledUp) {
  struct Case {
    const char* what;
    std::string bytes;
    uint32_t width;
    int made_width, made_height;
  };
  // 60 x 200 keeps its middle 60 x 90; 300 x 60 its middle 40 x 60.
  const std::vector<Case> cases = {
      {"a tall picture", banded(60, 200, 55), 30, 30, 45},
      {"a wide picture", banded(300, 60, 130), 20, 20, 30},
      {"a tall picture asked for larger", banded(60, 200, 55), 500, 60, 90},
      {"a wide picture asked for its own width", banded(300, 60, 130), 40, 40, 60},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto made = decode_made(images::tile_cover(c.bytes, c.width, false), false);
    ASSERT_TRUE(made);
    EXPECT_EQ(made->width, c.made_width);
    EXPECT_EQ(made->height, c.made_height);
    // Every corner and edge is the middle band's colour: the others are cut.
    for (const auto& [x, y] : {std::pair{0, 0}, {made->width - 1, 0}, {0, made->height - 1},
                               {made->width - 1, made->height - 1}, {made->width / 2, 0}, {0, made->height / 2}}) {
      EXPECT_NEAR(made->at(x, y)[0], 20, 12) << x << "," << y;
      EXPECT_NEAR(made->at(x, y)[1], 200, 12) << x << "," << y;
    }
  }
}

TEST(TileCoverTest, WhatDoesNotDecodeOrIsTooLargeGivesNothing) {
  const std::string png = png_of_blocks();
  std::string huge = jpeg_of_blocks();
  // The frame header (SOF0: FF C0, length, precision, height, width) made
  // to claim 20000 x 20000 pixels; the data after it stays as it was.
  const size_t frame = huge.find("\xFF\xC0");
  ASSERT_NE(frame, std::string::npos);
  for (size_t at : {frame + 5, frame + 7}) {
    huge[at] = static_cast<char>(20000 >> 8);
    huge[at + 1] = static_cast<char>(20000 & 0xFF);
  }
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"nothing", ""},
      {"text", "not a picture at all"},
      {"a PNG cut short", png.substr(0, png.size() / 2)},
      {"a PNG signature alone", png.substr(0, 8)},
      {"a JPEG header alone", jpeg_of_blocks().substr(0, 20)},
      {"a WebP container without a picture", std::string("RIFF\x10\0\0\0WEBPVP8 extra", 20)},
      {"a JPEG of 400 million pixels", huge},
      // Whole and valid, one row past 16 million pixels.
      {"a PNG of 4000 x 4001 pixels", png_of(4000, 4001, PNG_FORMAT_GRAY, std::vector<uint8_t>(4000 * 4001, 128))},
  };
  for (const auto& [what, bytes] : cases) {
    for (const bool dim : {false, true}) EXPECT_EQ(images::tile_cover(bytes, 100, dim), std::nullopt) << what;
  }
  EXPECT_EQ(images::tile_cover(png, 0, false), std::nullopt) << "no width";
}

}  // namespace
}  // namespace korvane::app
