/*
 * Turns a set of files held in memory into a signed build and writes it into a store folder.
 * publish_folder reads a directory tree and hands the files to publish_files, which checks and
 * sorts them, hashes and compresses their contents, composes the manifest and signs its text.
 * write_published then saves the blobs, the signed manifest and the catalog entry, in that order.
 * publish_files itself touches no disk.
 */
#include "tools/publish.h"

#include <sys/stat.h>
#include <zstd.h>

#include <algorithm>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>

#include "proto/atomic_file.h"
#include "proto/base64.h"
#include "proto/hash.h"
#include "proto/random.h"
#include "proto/time.h"

namespace korvane::tools {

namespace {

using json = nlohmann::ordered_json;
namespace fs = std::filesystem;

// A manifest_url becomes a path under the store: only plain parts.
bool plain_relative_path(std::string_view path) {
  if (path.empty()) return false;
  size_t start = 0;
  // Empty parts are refused, which covers a leading, doubled or trailing slash. For "a/" the first
  // round sets start to 2, equal to the size, so the loop must run once more to see the empty last
  // part; hence <= here.
  while (start <= path.size()) {
    size_t slash = path.find('/', start);
    std::string_view part = path.substr(
        start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (part.empty() || part == "." || part == ".." || part.find('\\') != std::string_view::npos)
      return false;
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return true;
}

}  // namespace

PublisherKey PublisherKey::generate() { return PublisherKey(DeviceKey::generate()); }

std::optional<PublisherKey> PublisherKey::from_seed_text(std::string_view text) {
  auto seed = base64_decode(text);
  // The size must be checked before the fixed 32-byte span is built: over fewer bytes such a span
  // is undefined behaviour.
  if (!seed || seed->size() != 32) return std::nullopt;
  return PublisherKey(DeviceKey::from_seed(std::span<const uint8_t, 32>(seed->data(), 32)));
}

std::string PublisherKey::public_key_text() const { return key_.public_key_text(); }

std::string PublisherKey::seed_text() const { return base64_encode(key_.seed()); }

std::string PublisherKey::sign(std::string_view message) const {
  return key_.sign_message(message);
}

std::string manifest_message(std::string_view manifest_text) {
  std::string message(kManifestSignaturePrefix);
  message.append(manifest_text);
  return message;
}

std::string compress_blob(std::string_view content, size_t frame_size, int level) {
  // A frame size of 0 means one frame for everything; left at 0, n would stay 0 and the loop would
  // not end. The do loop runs once even for empty content, so an empty file still gets a frame.
  // 250000 bytes at 100000 per frame give 100000, 100000 and 50000.
  if (frame_size == 0) frame_size = content.size();
  std::string out;
  size_t at = 0;
  do {
    size_t n = std::min(frame_size, content.size() - at);
    std::string frame(ZSTD_compressBound(n), '\0');
    size_t written = ZSTD_compress(frame.data(), frame.size(), content.data() + at, n, level);
    if (ZSTD_isError(written))
      std::abort();  // only on a bound that is too small, which cannot happen
    out.append(frame.data(), written);
    at += n;
  } while (at < content.size());
  return out;
}

// Steps from frame to frame by compressed size, without decompressing. Broken bytes after good
// frames also give 0, as does empty input.
size_t count_frames(std::string_view compressed) {
  size_t frames = 0;
  while (!compressed.empty()) {
    size_t n = ZSTD_findFrameCompressedSize(compressed.data(), compressed.size());
    if (ZSTD_isError(n)) return 0;
    compressed.remove_prefix(n);
    ++frames;
  }
  return frames;
}

std::string PublishedBuild::signed_manifest_json() const {
  // The manifest goes in as a string, not as nested JSON, so a reader gets back the exact bytes
  // that were signed. The notes sit beside it, outside the signed text.
  return json{{"manifest", manifest},
              {"signature", signature},
              {"notes", notes},
              {"published_at", published_at}}
      .dump();
}

std::string PublishedBuild::build_json() const {
  return json{{"version", version}, {"size", size}, {"manifest_url", manifest_url}}.dump();
}

Result<PublishedBuild> publish_files(std::vector<BuildFile> files, const PublishOptions& options,
                                     const PublisherKey& key) {
  if (options.game.empty() || options.version.empty() || options.platform.empty()) {
    return fail(CoreError::io("a build needs a game, a version and a platform"));
  }
  if (files.empty()) return fail(CoreError::io("a build needs at least one file"));
  // Sorting puts equal paths next to each other, so the loop below finds duplicates by comparing
  // neighbours.
  std::sort(files.begin(), files.end(),
            [](const BuildFile& a, const BuildFile& b) { return a.path < b.path; });
  for (size_t i = 1; i < files.size(); ++i) {
    if (files[i].path == files[i - 1].path)
      return fail(CoreError::io("the file " + files[i].path + " is listed twice"));
  }
  bool has_exe = std::any_of(files.begin(), files.end(),
                             [&](const BuildFile& f) { return f.path == options.exe; });
  if (!has_exe)
    return fail(CoreError::io("the launch program " + options.exe + " is not one of the files"));

  PublishedBuild build;
  build.game = options.game;
  build.platform = options.platform;
  build.version = options.version;
  build.notes = options.notes;
  // Settled once and reused in the manifest below, so the signed time and the one in the answer
  // agree.
  build.published_at = options.published_at != 0 ? options.published_at : unix_now();
  build.manifest_url = options.manifest_url.empty() ? "v1/builds/" + options.game + "/" +
                                                          options.platform + "/" + options.version
                                                    : options.manifest_url;

  json entries = json::array();
  for (const BuildFile& f : files) {
    PublishedFile file{f.path, f.content.size(), sha256_hex(std::string_view(f.content)),
                       f.exec || f.path == options.exe};
    // Equal contents are compressed once, yet each file adds its full size: two 5-byte copies give
    // one blob and a build size of 10.
    if (!build.blobs.contains(file.sha256)) {
      build.blobs[file.sha256] = compress_blob(f.content, options.frame_size, options.level);
    }
    build.size += file.size;
    entries.push_back(json{
        {"path", file.path}, {"size", file.size}, {"sha256", file.sha256}, {"exec", file.exec}});
    build.files.push_back(std::move(file));
  }
  // ordered_json keeps the keys in the order given here. The dumped text is stored and signed as
  // is; dumping it again with other spacing would give bytes that the signature does not match.
  json manifest = {{"format", 1},
                   {"game", options.game},
                   {"version", options.version},
                   {"platform", options.platform},
                   {"launch", json{{"exe", options.exe}, {"args", options.args}}},
                   {"files", std::move(entries)},
                   {"published_at", build.published_at}};
  build.manifest = manifest.dump(2);
  build.signature = key.sign(manifest_message(build.manifest));
  return build;
}

Result<PublishedBuild> publish_folder(const fs::path& folder, const PublishOptions& options,
                                      const PublisherKey& key) {
  std::vector<BuildFile> files;
  std::error_code ec;
  fs::recursive_directory_iterator it(folder, ec), end;
  if (ec)
    return fail(CoreError::io("cannot read " + folder.string() + ": " + ec.message(), ec.value()));
  for (; it != end; it.increment(ec)) {
    if (ec)
      return fail(
          CoreError::io("cannot read " + folder.string() + ": " + ec.message(), ec.value()));
    const fs::directory_entry& entry = *it;
    std::string relative = entry.path().lexically_relative(folder).generic_string();
    // This must come before is_directory, which follows links and would take a link to a folder
    // for a plain directory.
    if (entry.is_symlink())
      return fail(CoreError::io(relative + " is a symbolic link; a build holds plain files"));
    if (entry.is_directory()) continue;
    if (!entry.is_regular_file()) return fail(CoreError::io(relative + " is not a regular file"));
    std::ifstream in(entry.path(), std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    // The test is on in, not on content: inserting an empty buffer sets the fail bit of content,
    // so an empty file would be refused.
    if (!in) return fail(CoreError::io("cannot read " + entry.path().string()));
    bool exec = (entry.status().permissions() & fs::perms::owner_exec) != fs::perms::none;
    files.push_back(BuildFile{relative, std::move(content).str(), exec});
  }
  return publish_files(std::move(files), options, key);
}

Status write_published(const PublishedBuild& build, const fs::path& store) {
  if (!plain_relative_path(build.manifest_url)) {
    return fail(
        CoreError::io("the manifest url " + build.manifest_url + " is not a plain relative path"));
  }
  // Blobs go first and the catalog last, so a run that fails midway adds no catalog entry for
  // files not yet written.
  for (const auto& [id, bytes] : build.blobs) {
    if (!is_sha256_hex(id)) return fail(CoreError::io("bad blob id " + id));
    if (auto written = write_atomically(store / "blobs" / id, bytes); !written) return written;
  }
  if (auto written = write_atomically(store / build.manifest_url, build.signed_manifest_json());
      !written) {
    return written;
  }

  fs::path catalog_path = store / "catalog.json";
  json catalog = {{"games", json::array()}};
  if (std::ifstream in(catalog_path); in) {
    catalog = json::parse(in, nullptr, false);
    if (catalog.is_discarded() || !catalog.is_object() || !catalog.contains("games") ||
        !catalog["games"].is_array()) {
      return fail(CoreError::io(catalog_path.string() + " is not a catalog"));
    }
  }
  // Points into the games array, so the array must not grow between finding the entry and setting
  // its build. Only this platform's build is replaced; a known game keeps its title and its other
  // platforms.
  json* game = nullptr;
  for (json& g : catalog["games"]) {
    if (g.is_object() && g.value("id", "") == build.game) game = &g;
  }
  if (!game) {
    // The size is read before the entry is added, so sort is a zero-based position: the third game
    // gets 2.
    catalog["games"].push_back(json{{"id", build.game},
                                    {"title", build.game},
                                    {"description", ""},
                                    {"sort", catalog["games"].size()},
                                    {"cover", ""},
                                    {"banner", ""},
                                    {"icon", ""},
                                    {"builds", json::object()}});
    game = &catalog["games"].back();
  }
  (*game)["builds"][build.platform] = json::parse(build.build_json());
  return write_atomically(catalog_path, catalog.dump(2) + "\n");
}

}  // namespace korvane::tools
