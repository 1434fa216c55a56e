// The dimmed covers of the picture scheme: each picture format greyed and
// darkened as the page's filter would draw it, and refusals of what does not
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

// Four 32 x 32 blocks in a row: saturated, dark, light and half transparent.
constexpr int kBlock = 32;
const std::vector<Rgba> kBlocks = {{220, 40, 30, 255}, {20, 90, 160, 255}, {240, 235, 200, 255}, {60, 200, 90, 128}};

std::vector<uint8_t> blocks_rgba() {
  const int width = kBlock * static_cast<int>(kBlocks.size());
  std::vector<uint8_t> out;
  for (int y = 0; y < kBlock; ++y) {
    for (int x = 0; x < width; ++x) {
      const Rgba& c = kBlocks[static_cast<size_t>(x / kBlock)];
      out.insert(out.end(), {static_cast<uint8_t>(c.r), static_cast<uint8_t>(c.g), static_cast<uint8_t>(c.b),
                             static_cast<uint8_t>(c.a)});
    }
  }
  return out;
}
int blocks_width() { return kBlock * static_cast<int>(kBlocks.size()); }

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
  return png_of(static_cast<uint32_t>(blocks_width()), kBlock, PNG_FORMAT_RGBA, blocks_rgba());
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
  info.image_height = kBlock;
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
  const size_t size = WebPEncodeLosslessRGBA(pixels.data(), blocks_width(), kBlock, blocks_width() * 4, &memory);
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

TEST(DimmedPictureTest, EachFormatComesOutGreyedAndDarkenedAsTheFilterDrawsIt) {
  struct Case {
    const char* format;
    std::string bytes;
    bool alpha;
  };
  const std::vector<Case> cases = {
      {"png", png_of_blocks(), true}, {"jpeg", jpeg_of_blocks(), false}, {"webp", webp_of_blocks(), true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.format);
    ASSERT_FALSE(c.bytes.empty());
    auto dimmed = images::dimmed(c.bytes);
    ASSERT_TRUE(dimmed);
    EXPECT_EQ(images::content_type(*dimmed), "image/webp");
    int width = 0, height = 0;
    uint8_t* decoded = WebPDecodeRGBA(reinterpret_cast<const uint8_t*>(dimmed->data()), dimmed->size(), &width, &height);
    ASSERT_NE(decoded, nullptr);
    EXPECT_EQ(width, blocks_width());
    EXPECT_EQ(height, kBlock);
    for (size_t block = 0; block < kBlocks.size(); ++block) {
      SCOPED_TRACE(block);
      // The middle of a block, away from the mixing of neighbours in lossy coding.
      const uint8_t* pixel = decoded + (size_t{kBlock / 2} * static_cast<size_t>(width) + block * kBlock + kBlock / 2) * 4;
      for (int channel = 0; channel < 3; ++channel) {
        EXPECT_NEAR(pixel[channel], filtered(kBlocks[block], channel), 6) << "channel " << channel;
      }
      EXPECT_EQ(pixel[3], c.alpha ? kBlocks[block].a : 255);
    }
    WebPFree(decoded);
  }
}

TEST(DimmedPictureTest, WhatDoesNotDecodeOrIsTooLargeGivesNothing) {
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
  for (const auto& [what, bytes] : cases) EXPECT_EQ(images::dimmed(bytes), std::nullopt) << what;
}

}  // namespace
}  // namespace korvane::app
