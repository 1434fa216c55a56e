/*
 * Renders a title in a small dot font onto a colour gradient and returns raw RGB pixels. A cover
 * or banner is filled with blended colours, then lay_out_title picks the scale and line breaks,
 * and draw_title paints each line twice, shadow before ink. Measuring in text_width and painting
 * in draw_line both step by kAdvance per character, so the two must change together. Pixels are
 * written through Picture::set, which drops points outside the picture, so a title too large for
 * its box is cut off at the edge.
 */
#include "tools/demo_pictures.h"

#include <algorithm>
#include <array>
#include <optional>

namespace korvane::tools {

namespace {

// Drawn by hand rather than with a font library: the fake service stays free
// of a font stack (whose process-wide caches the leak checker of the
// sanitizer run reports), and the pictures come out byte for byte the same on
// every machine, so their asset names do too.
struct Glyph {
  char c;
  // A '#' is a painted dot. Each string needs kGlyphWidth characters, because draw_line indexes
  // the columns without checking the length.
  std::array<const char*, kGlyphHeight> rows;
};

// Letters are listed as capitals only, since find_glyph folds small letters before it searches.
// The search stops at the first match, so a second entry for the same character would never be
// drawn.
constexpr Glyph kFont[] = {
    {'A', {".###.", "#...#", "#...#", "#####", "#...#", "#...#", "#...#"}},
    {'B', {"####.", "#...#", "#...#", "####.", "#...#", "#...#", "####."}},
    {'C', {".###.", "#...#", "#....", "#....", "#....", "#...#", ".###."}},
    {'D', {"####.", "#...#", "#...#", "#...#", "#...#", "#...#", "####."}},
    {'E', {"#####", "#....", "#....", "####.", "#....", "#....", "#####"}},
    {'F', {"#####", "#....", "#....", "####.", "#....", "#....", "#...."}},
    {'G', {".###.", "#...#", "#....", "#.###", "#...#", "#...#", ".####"}},
    {'H', {"#...#", "#...#", "#...#", "#####", "#...#", "#...#", "#...#"}},
    {'I', {".###.", "..#..", "..#..", "..#..", "..#..", "..#..", ".###."}},
    {'J', {"..###", "...#.", "...#.", "...#.", "...#.", "#..#.", ".##.."}},
    {'K', {"#...#", "#..#.", "#.#..", "##...", "#.#..", "#..#.", "#...#"}},
    {'L', {"#....", "#....", "#....", "#....", "#....", "#....", "#####"}},
    {'M', {"#...#", "##.##", "#.#.#", "#.#.#", "#...#", "#...#", "#...#"}},
    {'N', {"#...#", "#...#", "##..#", "#.#.#", "#..##", "#...#", "#...#"}},
    {'O', {".###.", "#...#", "#...#", "#...#", "#...#", "#...#", ".###."}},
    {'P', {"####.", "#...#", "#...#", "####.", "#....", "#....", "#...."}},
    {'Q', {".###.", "#...#", "#...#", "#...#", "#.#.#", "#..#.", ".##.#"}},
    {'R', {"####.", "#...#", "#...#", "####.", "#.#..", "#..#.", "#...#"}},
    {'S', {".####", "#....", "#....", ".###.", "....#", "....#", "####."}},
    {'T', {"#####", "..#..", "..#..", "..#..", "..#..", "..#..", "..#.."}},
    {'U', {"#...#", "#...#", "#...#", "#...#", "#...#", "#...#", ".###."}},
    {'V', {"#...#", "#...#", "#...#", "#...#", "#...#", ".#.#.", "..#.."}},
    {'W', {"#...#", "#...#", "#...#", "#.#.#", "#.#.#", "#.#.#", ".#.#."}},
    {'X', {"#...#", "#...#", ".#.#.", "..#..", ".#.#.", "#...#", "#...#"}},
    {'Y', {"#...#", "#...#", ".#.#.", "..#..", "..#..", "..#..", "..#.."}},
    {'Z', {"#####", "....#", "...#.", "..#..", ".#...", "#....", "#####"}},
    {'0', {".###.", "#...#", "#..##", "#.#.#", "##..#", "#...#", ".###."}},
    {'1', {"..#..", ".##..", "..#..", "..#..", "..#..", "..#..", ".###."}},
    {'2', {".###.", "#...#", "....#", "...#.", "..#..", ".#...", "#####"}},
    {'3', {"#####", "...#.", "..#..", "...#.", "....#", "#...#", ".###."}},
    {'4', {"...#.", "..##.", ".#.#.", "#..#.", "#####", "...#.", "...#."}},
    {'5', {"#####", "#....", "####.", "....#", "....#", "#...#", ".###."}},
    {'6', {"..##.", ".#...", "#....", "####.", "#...#", "#...#", ".###."}},
    {'7', {"#####", "....#", "...#.", "..#..", ".#...", ".#...", ".#..."}},
    {'8', {".###.", "#...#", "#...#", ".###.", "#...#", "#...#", ".###."}},
    {'9', {".###.", "#...#", "#...#", ".####", "....#", "...#.", ".##.."}},
    {' ', {".....", ".....", ".....", ".....", ".....", ".....", "....."}},
    {'-', {".....", ".....", ".....", "#####", ".....", ".....", "....."}},
    {'.', {".....", ".....", ".....", ".....", ".....", ".##..", ".##.."}},
    {':', {".....", ".##..", ".##..", ".....", ".##..", ".##..", "....."}},
    {'!', {"..#..", "..#..", "..#..", "..#..", "..#..", ".....", "..#.."}},
    {'?', {".###.", "#...#", "....#", "...#.", "..#..", ".....", "..#.."}},
    {'\'', {"..#..", "..#..", ".#...", ".....", ".....", ".....", "....."}},
    {'&', {".##..", "#..#.", "#.#..", ".#...", "#.#.#", "#..#.", ".##.#"}},
};

// Six dots from one letter's left edge to the next: five for the glyph and one empty column.
constexpr int kAdvance = kGlyphWidth + 1;
constexpr int kLineGap = 3;

// Returns a pointer into kFont, which lives as long as the program, or null for a character the
// font lacks.
const Glyph* find_glyph(char c) {
  if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  for (const Glyph& glyph : kFont) {
    if (glyph.c == c) return &glyph;
  }
  return nullptr;
}

// Splits at blanks and drops leading, trailing and repeated ones, so no word is empty. A text of
// blanks alone gives no words.
std::vector<std::string> words_of(std::string_view text) {
  std::vector<std::string> words;
  size_t at = 0;
  while (at < text.size()) {
    const size_t start = text.find_first_not_of(' ', at);
    if (start == std::string_view::npos) break;
    // With no blank after the word, find returns npos, and the minimum turns that into the end of
    // the text.
    const size_t end = std::min(text.find(' ', start), text.size());
    words.emplace_back(text.substr(start, end - start));
    at = end;
  }
  return words;
}

// The words in lines no wider than `max_width` at `scale`; none when a word
// alone is wider.
std::optional<std::vector<std::string>> wrap(const std::vector<std::string>& words, int max_width, int scale) {
  std::vector<std::string> lines;
  for (const std::string& word : words) {
    // Lines break between words only, so one word that is too wide rules out the whole scale. No
    // words at all still counts as a fit, with no lines.
    if (text_width(word, scale) > max_width) return std::nullopt;
    if (!lines.empty() && text_width(lines.back() + " " + word, scale) <= max_width) {
      lines.back() += " " + word;
    } else {
      lines.push_back(word);
    }
  }
  return lines;
}

// Blends from a (t = 0) to b (t = 1), channel by channel. The added 0.5 makes the cast round to
// nearest: 40 towards 0 at t = 0.7 gives 12.5, stored as 12. The clamp keeps 255 + 0.5 within a
// byte.
Colour mix(Colour a, Colour b, double t) {
  const auto channel = [t](uint8_t x, uint8_t y) {
    return static_cast<uint8_t>(std::clamp(x + (y - x) * t + 0.5, 0.0, 255.0));
  };
  return {channel(a.r, b.r), channel(a.g, b.g), channel(a.b, b.b)};
}

constexpr Colour kWhite{255, 255, 255};
constexpr Colour kBlack{0, 0, 0};

// The title's lines drawn with a shadow; `align` places each line given its
// width: the x of its left edge.
template <typename Align>
void draw_title(Picture& picture, const TitleLayout& layout, int top, Colour ink, Colour shadow, Align align) {
  // Half a dot down and to the right, but at least one pixel: 4 at scale 8, and 1 at scale 1,
  // where the division gives 0. This is less than the line gap, so a shadow never reaches the next
  // line.
  const int offset = std::max(1, layout.scale / 2);
  int y = top;
  for (const std::string& line : layout.lines) {
    const int x = align(text_width(line, layout.scale));
    // The shadow goes first so that the ink covers it where the two overlap.
    draw_line(picture, line, x + offset, y + offset, layout.scale, shadow);
    draw_line(picture, line, x, y, layout.scale, ink);
    y += (kGlyphHeight + kLineGap) * layout.scale;
  }
}

}  // namespace

Colour Picture::at(int x, int y) const {
  if (x < 0 || y < 0 || x >= width || y >= height) return {};
  // Widened before multiplying, so that the index of a large picture does not overflow int. Three
  // bytes per pixel, rows one after another.
  const size_t i = (static_cast<size_t>(y) * static_cast<size_t>(width) + static_cast<size_t>(x)) * 3;
  return {rgb[i], rgb[i + 1], rgb[i + 2]};
}

void Picture::set(int x, int y, Colour colour) {
  if (x < 0 || y < 0 || x >= width || y >= height) return;
  const size_t i = (static_cast<size_t>(y) * static_cast<size_t>(width) + static_cast<size_t>(x)) * 3;
  rgb[i] = colour.r;
  rgb[i + 1] = colour.g;
  rgb[i + 2] = colour.b;
}

bool has_glyph(char c) { return find_glyph(c) != nullptr; }

// The last letter has no empty column after it, hence the minus one: "Starfall" is 8 * 6 - 1 = 47
// dots, 235 pixels at scale 5. An empty line is handled apart, as the formula would give a
// negative width.
int text_width(std::string_view line, int scale) {
  if (line.empty()) return 0;
  return (static_cast<int>(line.size()) * kAdvance - 1) * scale;
}

void draw_line(Picture& picture, std::string_view line, int x, int y, int scale, Colour colour) {
  for (size_t i = 0; i < line.size(); ++i) {
    const Glyph* glyph = find_glyph(line[i]);
    // The position comes from the index, so a skipped character still takes up its cell and the
    // width matches text_width.
    if (!glyph) continue;
    const int left = x + static_cast<int>(i) * kAdvance * scale;
    for (int row = 0; row < kGlyphHeight; ++row) {
      for (int column = 0; column < kGlyphWidth; ++column) {
        if (glyph->rows[static_cast<size_t>(row)][column] != '#') continue;
        for (int dy = 0; dy < scale; ++dy) {
          for (int dx = 0; dx < scale; ++dx) picture.set(left + column * scale + dx, y + row * scale + dy, colour);
        }
      }
    }
  }
}

// Gaps count between lines only: two lines at scale 6 are (2 * 7 + 3) * 6 = 102 pixels high.
int TitleLayout::height() const {
  if (lines.empty()) return 0;
  const int count = static_cast<int>(lines.size());
  return (count * kGlyphHeight + (count - 1) * kLineGap) * scale;
}

TitleLayout lay_out_title(std::string_view title, int max_width, int max_height, int max_scale) {
  const auto words = words_of(title);
  // Tries scales from the largest down and takes the first that fits both ways. "The Long Dark
  // Road Home" in a 240 by 180 box wraps into four lines at scale 5, 185 high, so it drops to
  // scale 4: three lines, 108 high. An empty title keeps the starting scale and has no lines.
  for (int scale = std::max(1, max_scale); scale >= 1; --scale) {
    if (auto lines = wrap(words, max_width, scale)) {
      TitleLayout layout{scale, std::move(*lines)};
      if (layout.height() <= max_height) return layout;
    }
  }
  // Too long for the box even at the smallest scale: one word a line, and
  // what does not fit stays outside the picture.
  return TitleLayout{1, words};
}

Picture demo_cover(std::string_view title, Colour colour) {
  constexpr int kWidth = 300, kHeight = 400;
  Picture picture(kWidth, kHeight);
  const Colour deep = mix(colour, kBlack, 0.7);
  for (int y = 0; y < kHeight; ++y) {
    // Dividing by the height less one makes the last row exactly the deep colour.
    const Colour row = mix(colour, deep, static_cast<double>(y) / (kHeight - 1));
    for (int x = 0; x < kWidth; ++x) picture.set(x, y, row);
  }
  // A tile crops the cover's sides a little and lays its chip over the top
  // right and its Play button over the bottom: the title stays in between.
  const TitleLayout layout = lay_out_title(title, 240, 180, 8);
  // Centres the title on row 190, so a title that fits its 180 rows lies between rows 100 and 280.
  // One that does not fit may start above the picture, where set drops the pixels.
  const int top = 190 - layout.height() / 2;
  draw_title(picture, layout, top, kWhite, mix(colour, kBlack, 0.85),
             [](int width) { return (kWidth - width) / 2; });
  return picture;
}

Picture demo_banner(std::string_view title, Colour colour) {
  constexpr int kWidth = 960, kHeight = 240;
  Picture picture(kWidth, kHeight);
  const Colour left = mix(colour, kBlack, 0.75);
  const Colour right = mix(colour, kBlack, 0.35);
  for (int x = 0; x < kWidth; ++x) {
    const Colour column = mix(left, right, static_cast<double>(x) / (kWidth - 1));
    for (int y = 0; y < kHeight; ++y) picture.set(x, y, column);
  }
  const TitleLayout layout = lay_out_title(title, 500, 150, 10);
  // Every line ends 60 pixels from the right edge, at x = 900, so lines of different widths share
  // a right margin rather than a centre.
  draw_title(picture, layout, (kHeight - layout.height()) / 2, mix(colour, kWhite, 0.75), mix(colour, kBlack, 0.9),
             [](int width) { return kWidth - 60 - width; });
  return picture;
}

}  // namespace korvane::tools
