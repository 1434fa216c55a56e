#include "tools/demo_pictures.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <set>

#include "tools/demo_catalog.h"
#include "tools/fake_service.h"

namespace korvane::tools {
namespace {

constexpr Colour kInk{255, 255, 255};

// The picture as text, '#' where it has `ink`.
std::vector<std::string> dots(const Picture& picture, Colour ink = kInk) {
  std::vector<std::string> rows;
  for (int y = 0; y < picture.height; ++y) {
    std::string row;
    for (int x = 0; x < picture.width; ++x) row += picture.at(x, y) == ink ? '#' : '.';
    rows.push_back(row);
  }
  return rows;
}

struct Box {
  int left = 1 << 20, top = 1 << 20, right = -1, bottom = -1;  // right and bottom inclusive
  bool empty() const { return right < 0; }
  int width() const { return right - left + 1; }
  int height() const { return bottom - top + 1; }
};

// The smallest box around the pixels that `take` picks.
template <typename Take>
Box box_of(const Picture& picture, Take take) {
  Box box;
  for (int y = 0; y < picture.height; ++y) {
    for (int x = 0; x < picture.width; ++x) {
      if (!take(picture.at(x, y))) continue;
      box.left = std::min(box.left, x);
      box.right = std::max(box.right, x);
      box.top = std::min(box.top, y);
      box.bottom = std::max(box.bottom, y);
    }
  }
  return box;
}

Box ink_box(const Picture& picture, Colour ink) {
  return box_of(picture, [&](Colour c) { return c == ink; });
}

// The banner's letters: the only light pixels on its dark gradient.
Box light_box(const Picture& picture) {
  return box_of(picture, [](Colour c) { return std::min({c.r, c.g, c.b}) >= 150; });
}

TEST(DemoPictures, LettersAreDrawnDotForDotAndScaleInWholeSteps) {
  Picture small(13, 9);
  draw_line(small, "HI", 1, 1, 1, kInk);
  EXPECT_EQ(dots(small), (std::vector<std::string>{
                             ".............",
                             ".#...#..###..",
                             ".#...#...#...",
                             ".#...#...#...",
                             ".#####...#...",
                             ".#...#...#...",
                             ".#...#...#...",
                             ".#...#..###..",
                             ".............",
                         }));
  // Small letters are drawn as capitals.
  Picture lower(13, 9);
  draw_line(lower, "hi", 1, 1, 1, kInk);
  EXPECT_EQ(dots(lower), dots(small));

  // At scale 3 every dot is a 3 by 3 square.
  Picture big(39, 27);
  draw_line(big, "HI", 3, 3, 3, kInk);
  for (int y = 0; y < 27; ++y) {
    for (int x = 0; x < 39; ++x) EXPECT_EQ(big.at(x, y), small.at(x / 3, y / 3)) << x << "," << y;
  }
  EXPECT_EQ(text_width("HI", 3), 33);

  // Drawing past the edges paints what lies inside and nothing else.
  Picture edge(4, 4);
  draw_line(edge, "W", -2, -3, 1, kInk);
  EXPECT_EQ(dots(edge), (std::vector<std::string>{"#.#.", "#.#.", "#.#.", ".#.."}));
}

TEST(DemoPictures, EveryGlyphStaysInItsCellAndNoTwoLookAlike) {
  std::set<std::vector<std::string>> seen;
  int glyphs = 0;
  for (int c = 32; c < 127; ++c) {
    if (!has_glyph(static_cast<char>(c)) || (c >= 'a' && c <= 'z')) continue;
    ++glyphs;
    Picture cell(kGlyphWidth + 2, kGlyphHeight + 2);
    draw_line(cell, std::string(1, static_cast<char>(c)), 1, 1, 1, kInk);
    const Box box = ink_box(cell, kInk);
    if (c == ' ') {
      EXPECT_TRUE(box.empty());
      continue;
    }
    ASSERT_FALSE(box.empty()) << static_cast<char>(c);
    EXPECT_GE(box.left, 1) << static_cast<char>(c);
    EXPECT_LE(box.right, kGlyphWidth) << static_cast<char>(c);
    EXPECT_GE(box.top, 1) << static_cast<char>(c);
    EXPECT_LE(box.bottom, kGlyphHeight) << static_cast<char>(c);
    EXPECT_TRUE(seen.insert(dots(cell)).second) << static_cast<char>(c) << " looks like another glyph";
  }
  EXPECT_EQ(glyphs, 26 + 10 + 8);
  for (char c : std::string_view("azAZ09 -.:!?'&")) EXPECT_TRUE(has_glyph(c)) << c;
  for (char c : std::string_view("#@/_\x7f")) EXPECT_FALSE(has_glyph(c)) << c;
}

TEST(DemoPictures, TitlesTakeTheLargestScaleAtWhichTheirLinesFit) {
  struct Case {
    std::string title;
    int max_width, max_height, max_scale;
    int scale;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {"Starfall", 230, 180, 8, 4, {"Starfall"}},
      {"Pebble Run", 230, 180, 8, 6, {"Pebble", "Run"}},
      {"Lantern", 230, 180, 8, 5, {"Lantern"}},
      {"  The Long  Dark Road Home ", 230, 180, 8, 4, {"The Long", "Dark Road", "Home"}},
      // Even the smallest scale is too wide: one word a line, cut by the edge.
      {std::string(100, 'W'), 230, 180, 8, 1, {std::string(100, 'W')}},
      {"Tall", 500, 30, 10, 4, {"Tall"}},
      {"", 230, 180, 8, 8, {}},
  };
  for (const Case& c : cases) {
    const TitleLayout layout = lay_out_title(c.title, c.max_width, c.max_height, c.max_scale);
    EXPECT_EQ(layout.scale, c.scale) << c.title;
    EXPECT_EQ(layout.lines, c.lines) << c.title;
    if (c.scale > 1) {
      EXPECT_LE(layout.height(), c.max_height) << c.title;
      for (const auto& line : layout.lines) EXPECT_LE(text_width(line, layout.scale), c.max_width) << line;
    }
  }
}

TEST(DemoPictures, CoversAndBannersCarryTheNameLargeAndClearOfThePagesOwnParts) {
  struct Case {
    const char* title;
    Colour colour;
    bool legible;  // the demo's own titles: large letters
  };
  const Case cases[] = {
      {"Starfall", {40, 60, 160}, true},
      {"Pebble Run", {150, 120, 90}, true},
      {"Lantern", {220, 170, 40}, true},
      {"A Title Far Too Long For Any Cover At All", {40, 60, 160}, false},
  };
  for (const Case& c : cases) {
    const Picture cover = demo_cover(c.title, c.colour);
    ASSERT_EQ(cover.width, 300);
    ASSERT_EQ(cover.height, 400);
    const Box name = ink_box(cover, kInk);
    ASSERT_FALSE(name.empty()) << c.title;
    // A tile shows the cover at about 0.6 of its size: letters at least 35
    // pixels high here. Centred, inside the part a tile does not crop, below
    // the chip's corner and above the Play button.
    if (c.legible) {
      EXPECT_GE(lay_out_title(c.title, 240, 180, 8).scale * kGlyphHeight, 35) << c.title;
    }
    EXPECT_LE(std::abs((name.left + name.right) / 2 - 150), 3) << c.title;
    EXPECT_GE(name.left, 30) << c.title;
    EXPECT_LE(name.right, 270) << c.title;
    EXPECT_GE(name.top, 80) << c.title;
    EXPECT_LE(name.bottom, 300) << c.title;

    // The banner: the name at the right half, clear of the game page's
    // heading at the lower left and of its back button at the upper left.
    const Picture banner = demo_banner(c.title, c.colour);
    ASSERT_EQ(banner.width, 960);
    ASSERT_EQ(banner.height, 240);
    const Box art = light_box(banner);
    ASSERT_FALSE(art.empty()) << c.title;
    if (c.legible) {
      EXPECT_GE(art.height(), 50) << c.title;
    }
    EXPECT_GE(art.left, 420) << c.title;
    EXPECT_LE(art.right, 900) << c.title;
    EXPECT_GE(art.top, 20) << c.title;
    EXPECT_LE(art.bottom, 220) << c.title;
  }
}

TEST(DemoPictures, TheDemoCatalogsGamesEachHaveTheirOwnNamedPictures) {
  FakeService service;
  ASSERT_TRUE(add_demo_catalog(service));
  const auto catalog = nlohmann::json::parse(service.catalog_body());
  std::set<std::string> covers, banners;
  for (const auto& game : catalog["games"]) {
    for (char c : game["title"].get<std::string>()) EXPECT_TRUE(has_glyph(c)) << game["title"];
    covers.insert(game["cover"].get<std::string>());
    banners.insert(game["banner"].get<std::string>());
  }
  EXPECT_EQ(covers.size(), std::size(kDemoGames));
  EXPECT_EQ(banners.size(), std::size(kDemoGames));
}

}  // namespace
}  // namespace korvane::tools
