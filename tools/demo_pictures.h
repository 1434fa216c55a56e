// The demo catalog's pictures: a cover and a banner for each demo game that
// carry the game's name in large letters, so that a library of demo games
// reads as a library. The letters come from a small bitmap font built in
// here (capital letters, digits and a little punctuation; small letters are
// drawn as capitals), scaled up in whole steps.
//
// Plain values and functions: any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace korvane::tools {

struct Colour {
  uint8_t r = 0, g = 0, b = 0;
  bool operator==(const Colour&) const = default;
};

// A picture of `height` rows of `width` RGB pixels, top row first.
struct Picture {
  int width = 0, height = 0;
  std::vector<uint8_t> rgb;

  Picture(int w, int h) : width(w), height(h), rgb(static_cast<size_t>(w) * static_cast<size_t>(h) * 3) {}
  Colour at(int x, int y) const;
  // Points outside the picture are left alone.
  void set(int x, int y, Colour colour);
};

// The font's cell: 5 by 7 dots, with one empty column between letters and
// three empty rows between lines.
inline constexpr int kGlyphWidth = 5;
inline constexpr int kGlyphHeight = 7;

// Whether the font has a glyph for `c` (a small letter counts as its capital).
bool has_glyph(char c);

// The width in pixels of `line` drawn at `scale`.
int text_width(std::string_view line, int scale);

// Draws one line with its top left corner at (x, y), each dot a square of
// `scale` pixels; a character without a glyph leaves its cell empty.
void draw_line(Picture& picture, std::string_view line, int x, int y, int scale, Colour colour);

// A title set in a box: its words wrapped into lines at the largest scale up
// to `max_scale` at which every line fits `max_width` and all lines fit
// `max_height`.
struct TitleLayout {
  int scale = 1;
  std::vector<std::string> lines;
  int height() const;
};
TitleLayout lay_out_title(std::string_view title, int max_width, int max_height, int max_scale);

// The cover of a game (300 by 400): the title centred on a gradient of the
// game's colour, clear of the tile's corner chip and its Play button.
Picture demo_cover(std::string_view title, Colour colour);

// The banner of a game (960 by 240): the title at the right, away from the
// game page's own heading at the lower left.
Picture demo_banner(std::string_view title, Colour colour);

}  // namespace korvane::tools
