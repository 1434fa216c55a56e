// Reading a build manifest of 50,000 files (about 8 MB): Manifest::parse,
// which reads the text into records and validates every path, digest and
// letter-case rule, beside nlohmann::json::parse of the same text (which
// only builds a document tree). Usage: manifest_bench [files]. Each side
// runs several times and its best run counts.
#include <cstdio>
#include <cstdlib>
#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "bench/bench_util.h"
#include "proto/hash.h"
#include "proto/manifest.h"

namespace {

std::string make_manifest(size_t files) {
  std::string text =
      "{\n  \"format\": 1,\n  \"game\": \"bench-game\",\n  \"version\": \"1.0.0\",\n"
      "  \"platform\": \"linux-x86_64\",\n  \"launch\": {\n    \"exe\": \"bin/game\",\n"
      "    \"args\": [\"--fullscreen\"]\n  },\n  \"files\": [\n";
  for (size_t i = 0; i < files; ++i) {
    const std::string path = i == 0 ? "bin/game"
                                    : fmt::format("assets/Level-{:03}/tex/Surface-{:06}.png",
                                                  i % 500, i);
    const std::string digest = korvane::sha256_hex(path);
    text += fmt::format(
        "    {{\"path\": \"{}\", \"size\": {}, \"sha256\": \"{}\", \"exec\": {}}}{}\n",
        path, 1000 + (i * 7919) % 10000000, digest, i == 0 ? "true" : "false", i + 1 < files ? "," : "");
  }
  text += "  ],\n  \"published_at\": 1767225600\n}\n";
  return text;
}

}  // namespace

int main(int argc, char** argv) {
  const size_t files = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 50000;
  const std::string text = make_manifest(files);
  const double megabytes = static_cast<double>(text.size()) / 1e6;
  constexpr int kRuns = 5;

  double ours = 1e9;
  for (int run = 0; run < kRuns; ++run) {
    ours = std::min(ours, korvane::bench::seconds([&] {
      const auto manifest = korvane::Manifest::parse(text);
      if (!manifest || manifest->files.size() != files) {
        std::fprintf(stderr, "manifest refused: %s\n",
                     manifest ? "wrong file count" : manifest.error().display().c_str());
        std::exit(1);
      }
    }));
  }
  double peer = 1e9;
  for (int run = 0; run < kRuns; ++run) {
    peer = std::min(peer, korvane::bench::seconds([&] {
      const auto document = nlohmann::json::parse(text);
      if (document["files"].size() != files) std::exit(1);
    }));
  }
  korvane::bench::print_line(fmt::format("manifest_parse_{}_files_{:.1f}MB", files, megabytes),
                             megabytes / ours, megabytes / peer);
  return 0;
}
