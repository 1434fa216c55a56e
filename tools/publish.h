// Publishing: turns a set of game files into a build the way the publisher's
// tooling does. Each distinct content becomes one zstd blob named by the
// SHA-256 of the uncompressed content (one frame, several frames for files
// larger than the frame size); the manifest is written as JSON and signed
// with Ed25519 over "korvane/v1/manifest/" followed by its exact bytes; the
// result carries the SignedManifest answer and the catalog's Build entry.
// Several versions of a game share the blobs of unchanged files, because a
// blob's name depends on its content only.
//
// Keys are made at run time (`PublisherKey::generate`); none is ever stored
// in the repository.
//
// Thread-safety: free functions are pure apart from file reads and writes;
// a PublisherKey is immutable after construction and usable from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "proto/error.h"
#include "proto/keys.h"

namespace korvane::tools {

class PublisherKey {
 public:
  static PublisherKey generate();
  // From the base64url text of a 32-byte seed (the command line's key file).
  static std::optional<PublisherKey> from_seed_text(std::string_view text);

  std::string public_key_text() const;  // base64url, 43 characters
  std::string seed_text() const;        // base64url, 43 characters
  // Base64url Ed25519 signature (86 characters) of the message bytes.
  std::string sign(std::string_view message) const;

 private:
  explicit PublisherKey(DeviceKey key) : key_(std::move(key)) {}
  DeviceKey key_;
};

struct BuildFile {
  std::string path{};  // inside the build, "/" separated
  std::string content{};
  bool exec = false;
};

struct PublishOptions {
  std::string game{};
  std::string version{};
  std::string platform = "linux-x86_64";
  std::string exe{};  // must be one of the files; it is marked executable
  std::vector<std::string> args{};
  std::string notes{};
  int64_t published_at = 0;  // 0: now
  // Files larger than this are compressed as several frames of this size.
  size_t frame_size = size_t{1} << 20;
  int level = 3;
  // Where the service serves the SignedManifest; empty gives
  // "v1/builds/{game}/{platform}/{version}".
  std::string manifest_url{};
};

struct PublishedFile {
  std::string path{};
  uint64_t size = 0;
  std::string sha256{};
  bool exec = false;
};

struct PublishedBuild {
  std::string game{};
  std::string platform{};
  // The SignedManifest fields.
  std::string manifest{};  // the manifest text exactly as signed
  std::string signature{};
  std::string notes{};
  int64_t published_at = 0;
  // The catalog's Build fields.
  std::string version{};
  uint64_t size = 0;  // sum of the files' sizes
  std::string manifest_url{};

  std::vector<PublishedFile> files{};          // in manifest order
  std::map<std::string, std::string> blobs{};  // blob id -> compressed bytes

  // The body of the service's manifest answer.
  std::string signed_manifest_json() const;
  // The catalog's Build object.
  std::string build_json() const;
};

// The manifest signature message: "korvane/v1/manifest/" + manifest text.
std::string manifest_message(std::string_view manifest_text);

// zstd-compresses content as one frame, or as consecutive frames of
// `frame_size` input bytes when it is larger.
std::string compress_blob(std::string_view content, size_t frame_size, int level = 3);
// The number of zstd frames in compressed bytes (0 when they are not zstd).
size_t count_frames(std::string_view compressed);

// Files are written to the manifest sorted by path.
Result<PublishedBuild> publish_files(std::vector<BuildFile> files, const PublishOptions& options,
                                     const PublisherKey& key);
// Every regular file under `folder` (symbolic links are refused); a file is
// executable when its owner may execute it.
Result<PublishedBuild> publish_folder(const std::filesystem::path& folder,
                                      const PublishOptions& options, const PublisherKey& key);

// A published build on disk, the form the command lines exchange:
// <store>/blobs/<id>, <store>/<manifest_url> (the SignedManifest answer) and
// <store>/catalog.json, a Catalog whose entry for the game gets this build.
Status write_published(const PublishedBuild& build, const std::filesystem::path& store);

}  // namespace korvane::tools
