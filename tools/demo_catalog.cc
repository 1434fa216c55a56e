/*
 * Fills a fake service with games to show in the launcher. Each game is a shell script that
 * reports what it was started with, plus data files and generated pictures. One function adds
 * three hand-written games, another publishes an update for the first, and a third generates as
 * many as asked for. All of them stop at the first failed publish and leave what was already added
 * in place.
 */
#include "tools/demo_catalog.h"

#include <fmt/format.h>
#include <webp/encode.h>

#include "tools/demo_pictures.h"

namespace korvane::tools {

// Doubled braces come out of the formatter as single ones, which the shell expansion of
// KORVANE_SESSION needs. A wait of 0 skips the sleep, so the script ends at once.
std::string demo_script(std::string_view title, int wait_seconds, int exit_code) {
  return fmt::format(R"sh(#!/bin/sh
# {0}: a stand-in game that shows what the launcher handed it.
echo "{0} started"
echo "arguments ($#): $*"
i=0
for arg in "$@"; do
  i=$((i + 1))
  echo "  argv[$i] = $arg"
done
echo "working folder: $(pwd)"
echo "KORVANE_SESSION: ${{KORVANE_SESSION:-<not set>}}"
if [ -n "$KORVANE_SESSION" ] && [ -f "$KORVANE_SESSION" ]; then
  cat "$KORVANE_SESSION"
fi
if [ {1} -gt 0 ]; then
  sleep {1}
fi
echo "{0} ends with exit code {2}"
exit {2}
)sh",
                     title, wait_seconds, exit_code);
}

namespace {

// The colour tints the pictures, and `r` is also the byte that fills the first level file, so
// changing it changes the build's content.
struct DemoGame {
  const char* id;
  const char* title;
  const char* description;
  int wait_seconds;
  int exit_code;
  std::vector<std::string> args;
  uint8_t r, g, b;
};

const DemoGame kGames[] = {
    {"starfall",
     "Starfall",
     "Fly a small ship through a field of falling stars.",
     120,
     0,
     {"--windowed", "--level", "1"},
     40,
     60,
     160},
    {"pebble-run",
     "Pebble Run",
     "A pebble rolls downhill. It exits at once.",
     0,
     0,
     {},
     150,
     120,
     90},
    {"lantern",
     "Lantern",
     "Carry a lantern through the dark; it ends after 10 s with exit code 3.",
     10,
     3,
     {"--mode", "night walk"},
     220,
     170,
     40},
};

// The order matters: publish_demo_update changes the readme by its index, 1. The script's name
// must match the `exe` set in demo_options.
std::vector<BuildFile> demo_files(const DemoGame& d) {
  return {
      {"run.sh", demo_script(d.title, d.wait_seconds, d.exit_code), true},
      {"data/readme.txt", fmt::format("{}\n{}\n", d.title, d.description), false},
      {"data/level-1.dat", std::string(200000, static_cast<char>(d.r)), false},
  };
}

std::string png_of(const Picture& picture) {
  return make_png(static_cast<uint32_t>(picture.width), static_cast<uint32_t>(picture.height), picture.rgb);
}

// A lossy WebP of a few kilobytes, the size of a cover a service sends
// (the PNG above is stored uncompressed, 360 KB for a cover).
std::string webp_of(const Picture& picture) {
  // The encoder allocates this buffer, so it is copied into the string and then released with
  // WebPFree. The row stride is width * 3, for three bytes per pixel without padding.
  uint8_t* encoded = nullptr;
  const size_t size =
      WebPEncodeRGB(picture.rgb.data(), picture.width, picture.height, picture.width * 3, 80, &encoded);
  std::string out(reinterpret_cast<const char*>(encoded), size);
  WebPFree(encoded);
  return out;
}

PublishOptions demo_options(const DemoGame& d, std::string version, std::string notes) {
  PublishOptions options;
  options.game = d.id;
  options.version = std::move(version);
  options.exe = "run.sh";
  options.args = d.args;
  options.notes = std::move(notes);
  options.frame_size = 64 * 1024;  // the level files travel as several frames
  return options;
}

}  // namespace

Status add_demo_catalog(FakeService& service) {
  int64_t sort = 0;
  for (const DemoGame& d : kGames) {
    FakeGame game;
    game.id = d.id;
    game.title = d.title;
    game.description = d.description;
    // Numbers the games 0, 1, 2 in table order.
    game.sort = sort++;
    game.cover = service.put_asset(png_of(demo_cover(d.title, {d.r, d.g, d.b})), "png");
    game.banner = service.put_asset(png_of(demo_banner(d.title, {d.r, d.g, d.b})), "png");
    game.icon = service.put_asset(make_png(64, 64, d.r, d.g, d.b), "png");
    service.put_game(game);

    auto published = service.publish(
        demo_files(d),
        demo_options(d, "1.0.0", fmt::format("{} 1.0.0: the first release.", d.title)));
    if (!published) return fail(published.error());
  }
  return {};
}

// Tied to the first table entry being Starfall, since the notes name it. The first level file is
// rebuilt with the same bytes, so only the readme differs and a second level is added.
Status publish_demo_update(FakeService& service) {
  const DemoGame& d = kGames[0];
  std::vector<BuildFile> files = demo_files(d);
  files[1].content += "Version 1.1.0 adds a second level.\n";
  files.push_back({"data/level-2.dat", std::string(100000, 'S'), false});
  auto published = service.publish(
      std::move(files),
      demo_options(d, "1.1.0", "Starfall 1.1.0: a second level.\nThe first level is unchanged."));
  if (!published) return fail(published.error());
  return {};
}

// Numbering starts at 1, and a count of 0 or less adds nothing and succeeds. Example for n = 24:
// id `game-0024`, title "Amber Keep 24" (first word 24 % 12 = 0, second 24 / 3 = 8), sort 124, and
// no cover, as 24 is divisible by 8.
Status add_generated_catalog(FakeService& service, int count) {
  static constexpr const char* kFirst[] = {"Amber", "Hollow", "Silent", "Copper", "Northern", "Velvet",
                                           "Broken", "Tiny", "Endless", "Crimson", "Paper", "Iron"};
  static constexpr const char* kSecond[] = {"Tide",    "Lanterns", "Orchard", "Machine", "Harbour",
                                            "Garden",  "Frontier", "Signal",  "Keep",    "Archive",
                                            "Voyage of the Last Little Lighthouse Keeper"};
  constexpr int kPalette = 24;
  for (int n = 1; n <= count; ++n) {
    FakeGame game;
    game.id = fmt::format("game-{:04}", n);
    game.title = fmt::format("{} {} {}", kFirst[n % std::size(kFirst)], kSecond[(n / 3) % std::size(kSecond)], n);
    game.description = fmt::format("Generated game number {}.", n);
    // Starts at 101, behind the sort keys 0 to 2 of the hand-written games.
    game.sort = 100 + n;
    // A picture of its own, as in a real library, where the window decodes
    // a new one for every tile that scrolls in.
    const int i = n % kPalette;
    // With i at most 23, red reaches 224 and green falls to 62, so both fit a byte; blue needs the
    // remainder.
    const Colour colour{static_cast<uint8_t>(40 + i * 8), static_cast<uint8_t>(200 - i * 6),
                        static_cast<uint8_t>((i * 53) % 256)};
    // Every eighth game goes without a cover, so a catalog of eight or more has both kinds.
    if (n % 8 != 0) game.cover = service.put_asset(webp_of(demo_cover(game.title, colour)), "webp");
    service.put_game(game);
    PublishOptions options;
    options.game = game.id;
    options.version = "1.0.0";
    options.exe = "run.sh";
    auto published = service.publish({{"run.sh", demo_script(game.title, 30, 0), true}}, options);
    if (!published) return fail(published.error());
  }
  return {};
}

}  // namespace korvane::tools
