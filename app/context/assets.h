// The page built into the program (`EmbeddedAssets`) and how the program's
// own origin answers from it: the lookup of a request path, the decoded
// bytes, the content type and, for HTML only, the content security policy
// with the script's hash source added. Nothing here reads the disk.
//
// Thread safety: immutable after construction; any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace korvane::context {

// The page's policy as the program declares it; the served form adds the
// script sources (`served_policy`).
inline constexpr std::string_view content_security_policy =
    "default-src 'self'; img-src 'self' krvn: http://krvn.localhost data:; "
    "style-src 'self' 'unsafe-inline'";

// One answer of the app's origin.
struct AssetResponse {
  std::string path;          // the file that answered, "/index.html"
  std::string content_type;
  std::string body;          // decompressed
  std::string policy;        // the Content-Security-Policy value; empty unless HTML
};

class EmbeddedAssets {
 public:
  // The files and hashes the build embedded.
  static EmbeddedAssets built_in();
  // Any table of files (request path -> brotli bytes), for tests.
  EmbeddedAssets(std::map<std::string, std::span<const uint8_t>, std::less<>> files,
                 std::vector<std::string> script_hashes,
                 std::map<std::string, std::vector<std::string>, std::less<>> inline_hashes);

  // The answer for a request path: the path without its trailing "/" and
  // leading "/" ("" means "index.html"), then that file, the file with
  // ".html" added, the file with "/index.html" added, else "/index.html".
  // An error only when a file's bytes do not decode.
  std::expected<AssetResponse, std::string> lookup(std::string_view request_path) const;

  // Decodes every file once; the first failure's text.
  std::expected<void, std::string> check() const;

  const std::vector<std::string>& script_hashes() const { return script_hashes_; }

 private:
  std::map<std::string, std::span<const uint8_t>, std::less<>> files_;
  std::vector<std::string> script_hashes_;
  std::map<std::string, std::vector<std::string>, std::less<>> inline_hashes_;
};

// The content type of a file by its name's extension.
std::string_view content_type_for(std::string_view path);

// The policy sent with the page `path`: the declared policy with a
// script-src directive of the own origin, the script hashes and the page's
// inline hashes.
std::string served_policy(std::string_view path, const std::vector<std::string>& script_hashes,
                          const std::vector<std::string>& inline_hashes);

// Brotli-decodes `compressed`; the decoder's complaint otherwise.
std::expected<std::string, std::string> brotli_decode(std::span<const uint8_t> compressed);

}  // namespace korvane::context
