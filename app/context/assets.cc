/*
 * Serves the page from an in-memory table of brotli-compressed files. `lookup` turns a request
 * path into a table key, decodes the file found with `brotli_decode`, and takes the content type
 * from the matched key; HTML also gets a policy from `served_policy`. The table holds spans, not
 * bytes, so the compressed data must outlive the object. `check` runs the same decoder over the
 * table, stopping at the first failure, so damage can be found before a request meets it.
 */
#include "app/context/assets.h"

#include <brotli/decode.h>

#include "app/context/embedded_data.h"

namespace korvane::context {

namespace {

bool ends_with(std::string_view text, std::string_view tail) {
  // The size test must come first: with a longer tail the subtraction would wrap and `substr`
  // would throw.
  return text.size() >= tail.size() && text.substr(text.size() - tail.size()) == tail;
}

}  // namespace

EmbeddedAssets EmbeddedAssets::built_in() {
  std::map<std::string, std::span<const uint8_t>, std::less<>> files;
  for (const auto& file : embedded::files) files.emplace(std::string(file.path), file.compressed);
  // The page has no inline script of its own.
  return EmbeddedAssets(std::move(files), {std::string(embedded::script_hash)},
                        {{"/index.html", {}}});
}

EmbeddedAssets::EmbeddedAssets(std::map<std::string, std::span<const uint8_t>, std::less<>> files,
                               std::vector<std::string> script_hashes,
                               std::map<std::string, std::vector<std::string>, std::less<>> inline_hashes)
    : files_(std::move(files)),
      script_hashes_(std::move(script_hashes)),
      inline_hashes_(std::move(inline_hashes)) {}

std::expected<AssetResponse, std::string> EmbeddedAssets::lookup(std::string_view request_path) const {
  std::string_view path = request_path;
  // Taking the trailing slash off first leaves "/" empty, which becomes "index.html". At most one
  // slash goes from each end: "/docs/" gives "docs".
  if (path.ends_with('/')) path.remove_suffix(1);
  if (path.starts_with('/')) path.remove_prefix(1);
  const std::string name = path.empty() ? std::string("index.html") : std::string(path);

  auto found = files_.end();
  // For "docs" the keys tried are "/docs", "/docs.html", "/docs/index.html" and "/index.html". The
  // name is only compared with keys, so ".." is not resolved.
  for (const std::string& candidate : {"/" + name, "/" + name + ".html", "/" + name + "/index.html",
                                      std::string("/index.html")}) {
    found = files_.find(candidate);
    if (found != files_.end()) break;
  }
  if (found == files_.end()) return std::unexpected("the page has no file /index.html");

  auto body = brotli_decode(found->second);
  if (!body) return std::unexpected(found->first + ": " + body.error());
  // Path and type follow the matched key, not the request: a missing ".png" answered by
  // "/index.html" is "text/html".
  AssetResponse response{found->first, std::string(content_type_for(found->first)), std::move(*body), {}};
  if (ends_with(found->first, ".html")) {
    static const std::vector<std::string> none;
    auto page = inline_hashes_.find(found->first);
    response.policy = served_policy(found->first, script_hashes_,
                                    page == inline_hashes_.end() ? none : page->second);
  }
  return response;
}

std::expected<void, std::string> EmbeddedAssets::check() const {
  if (!files_.contains("/index.html")) return std::unexpected("the page has no file /index.html");
  for (const auto& [path, bytes] : files_) {
    if (auto body = brotli_decode(bytes); !body) return std::unexpected(path + ": " + body.error());
  }
  return {};
}

std::string_view content_type_for(std::string_view path) {
  static constexpr std::pair<std::string_view, std::string_view> types[] = {
      {".html", "text/html"},
      {".js", "text/javascript"},
      {".mjs", "text/javascript"},
      {".css", "text/css"},
      {".json", "application/json"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".webp", "image/webp"},
      {".woff2", "font/woff2"},
      {".ico", "image/x-icon"},
  };
  // The dot is part of the match, so ".mjs" and ".json" names do not match ".js" and the row order
  // does not matter.
  for (const auto& [extension, type] : types) {
    if (ends_with(path, extension)) return type;
  }
  return "application/octet-stream";
}

std::string served_policy(std::string_view, const std::vector<std::string>& script_hashes,
                          const std::vector<std::string>& inline_hashes) {
  // The declared policy has no script-src; without 'self' here the page's
  // own script file would be refused, since a hash source alone allows an
  // external script only with an integrity attribute.
  std::string policy(content_security_policy);
  policy += "; script-src 'self'";
  for (const auto& source : script_hashes) policy += " " + source;
  for (const auto& source : inline_hashes) policy += " " + source;
  return policy;
}

std::expected<std::string, std::string> brotli_decode(std::span<const uint8_t> compressed) {
  BrotliDecoderState* state = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (!state) return std::unexpected("out of memory");
  std::string out;
  size_t available_in = compressed.size();
  const uint8_t* next_in = compressed.data();
  BrotliDecoderResult result = BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT;
  // Each round appends what the decoder put into the buffer; 40000 bytes of output need at least
  // three rounds. `next_in` and `available_in` carry the input position from one round to the
  // next.
  while (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) {
    uint8_t buffer[16384];
    size_t available_out = sizeof buffer;
    uint8_t* next_out = buffer;
    result = BrotliDecoderDecompressStream(state, &available_in, &next_in, &available_out,
                                           &next_out, nullptr);
    out.append(reinterpret_cast<const char*>(buffer), sizeof buffer - available_out);
  }
  std::string error;
  if (result == BROTLI_DECODER_RESULT_ERROR) {
    error = BrotliDecoderErrorString(BrotliDecoderGetErrorCode(state));
  } else if (result != BROTLI_DECODER_RESULT_SUCCESS || available_in != 0) {
    error = "the compressed bytes end early or run on";
  }
  // The error code lives in the state, so its text is copied before this call.
  BrotliDecoderDestroyInstance(state);
  if (!error.empty()) return std::unexpected("brotli: " + error);
  return out;
}

}  // namespace korvane::context
