/*
 * Tests the embedded page and the context built around it. Some tests use the built-in table and
 * compare it with the web build's output under KORVANE_WEB_DIST, so the program and that folder
 * must come from the same build. Others make small tables with `compress`, which lets them choose
 * the file names and damage the bytes. The expected script hash is computed here from the built
 * file rather than taken from the embedded constant.
 */
#include "app/context/context.h"

#include <brotli/encode.h>
#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <array>
#include <fstream>
#include <optional>
#include <sstream>

namespace korvane::context {
namespace {

// A file that cannot be opened gives an empty string, not a failure, so callers have to rule that
// out themselves.
std::string read_dist(const std::string& path) {
  std::ifstream in(std::string(KORVANE_WEB_DIST) + path, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

// Forms a policy source from the SHA-256 digest: 32 bytes become 44 base64 characters and a
// terminating zero, which fits the 64-byte buffer.
std::string hash_source(const std::string& bytes) {
  unsigned char digest[32];
  unsigned int length = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
  unsigned char text[64] = {};
  EVP_EncodeBlock(text, digest, 32);
  return "'sha256-" + std::string(reinterpret_cast<char*>(text)) + "'";
}

// These names must match the web build. If one is gone from the table, `lookup` falls back to
// "/index.html" and the path comparison below fails.
constexpr std::string_view kScript = "/assets/index-ZR03sjIl.js";
constexpr std::string_view kStyle = "/assets/index-CQhE7EyE.css";

TEST(EmbeddedAssets, AnswersEachPathWithTheBuiltFileItsTypeAndThePolicyOnlyOnHtml) {
  const auto context = AppContext::create(EmbeddedAssets::built_in());
  ASSERT_TRUE(context) << context.error();
  const std::string page = read_dist("/index.html");
  ASSERT_FALSE(page.empty());
  // Since the hash comes from the built script, a stale embedded hash makes the policy comparison
  // fail.
  const std::string policy = std::string(content_security_policy) + "; script-src 'self' " +
                             hash_source(read_dist(std::string(kScript)));
  // 8 characters of "'sha256-" with its quote, 44 of base64 and the closing quote make 53.
  EXPECT_EQ(hash_source(read_dist(std::string(kScript))).size(), 53u);

  struct Case {
    std::string request, file, type, policy;
  };
  // Rows for unknown paths, even one ending in ".png", expect the page's own type and policy
  // because "/index.html" is what answers. Script and style expect an empty policy.
  const Case cases[] = {
      {"/", "/index.html", "text/html", policy},
      {"", "/index.html", "text/html", policy},
      {"/index.html", "/index.html", "text/html", policy},
      {"/index", "/index.html", "text/html", policy},
      {"/library", "/index.html", "text/html", policy},
      {"/library/", "/index.html", "text/html", policy},
      {std::string(kScript), std::string(kScript), "text/javascript", ""},
      {std::string(kStyle), std::string(kStyle), "text/css", ""},
      {"/assets/missing.png", "/index.html", "text/html", policy},
      {"/../../etc/passwd", "/index.html", "text/html", policy},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    auto answer = context->assets.lookup(c.request);
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(answer->path, c.file);
    EXPECT_EQ(answer->body, read_dist(c.file));
    EXPECT_EQ(answer->content_type, c.type);
    EXPECT_EQ(answer->policy, c.policy);
  }
}

std::vector<uint8_t> compress(std::string_view text) {
  std::vector<uint8_t> out(BrotliEncoderMaxCompressedSize(text.size()) + 16);
  // `size` goes in as the buffer's capacity and comes back as the compressed length, to which the
  // vector is then cut.
  size_t size = out.size();
  BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_TEXT, text.size(),
                        reinterpret_cast<const uint8_t*>(text.data()), &size, out.data());
  out.resize(size);
  return out;
}

TEST(EmbeddedAssets, TriesTheHtmlFileThenTheFoldersPageThenThePage) {
  const auto page = compress("page");
  const auto about = compress("about");
  const auto docs = compress("docs");
  // The table keeps spans over `page`, `about` and `docs`, so these vectors must live as long as
  // `assets`.
  EmbeddedAssets assets({{"/index.html", page}, {"/about.html", about}, {"/docs/index.html", docs}},
                        {"'sha256-x'"}, {{"/about.html", {"'sha256-inline'"}}});
  // "/about" is found by adding ".html", "/docs" by adding "/index.html", "/docs/" likewise once
  // its slash is gone, and "/other" only by the final fallback.
  const std::pair<std::string, std::string> cases[] = {
      {"/about", "about"}, {"/docs", "docs"}, {"/docs/", "docs"}, {"/other", "page"}};
  for (const auto& [request, body] : cases) {
    auto answer = assets.lookup(request);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->body, body) << request;
  }
  // The shared script hash comes before the page's inline hash; the comparison is on the exact
  // text, so the order matters.
  EXPECT_EQ(assets.lookup("/about")->policy,
            std::string(content_security_policy) + "; script-src 'self' 'sha256-x' 'sha256-inline'");
}

TEST(EmbeddedAssets, DamagedBytesAreAnErrorNotAPage) {
  const auto page = compress("page");
  std::vector<uint8_t> damaged = compress("a style sheet that is long enough to damage");
  // Half a stream leaves the decoder waiting for more input, which `brotli_decode` reports as an
  // error.
  damaged.resize(damaged.size() / 2);
  EmbeddedAssets assets({{"/index.html", page}, {"/style.css", damaged}}, {}, {});
  EXPECT_FALSE(assets.check());
  EXPECT_FALSE(assets.lookup("/style.css"));
  // Damage stays with its file: `lookup` decodes only the file it found, so the page still answers
  // although `check` fails.
  EXPECT_EQ(assets.lookup("/")->body, "page");
  // This moves `assets` away, so it has to be the last use of it.
  EXPECT_FALSE(AppContext::create(std::move(assets)));
  // An empty table fails for a different reason: it has no "/index.html" for `lookup` to fall back
  // on.
  EXPECT_FALSE(EmbeddedAssets({}, {}, {}).check());
}

TEST(AppContext, DeclaresTheProgramAndItsHiddenWindow) {
  const auto context = AppContext::create(EmbeddedAssets::built_in());
  ASSERT_TRUE(context);
  EXPECT_EQ(context->identity.product_name, "Korvane");
  EXPECT_EQ(context->identity.version, "0.1.0");
  EXPECT_EQ(context->identity.identifier, "dev.tavrik.korvane");
  EXPECT_EQ(context->main_window.label, "main");
  EXPECT_EQ(context->main_window.width, 1200);
  EXPECT_EQ(context->main_window.height, 760);
  EXPECT_EQ(context->main_window.min_width, 900);
  EXPECT_EQ(context->main_window.min_height, 600);
  EXPECT_FALSE(context->main_window.visible_when_created);
  EXPECT_FALSE(context->main_window.zoom_keys);
  // The window starts in the colour that the page's style sheet paints.
  EXPECT_EQ(context->main_window.background, "#0e1014");
  const auto style = context->assets.lookup(kStyle);
  ASSERT_TRUE(style);
  const size_t at = style->body.find("--bg:");
  ASSERT_NE(at, std::string::npos);
  // Skips the 5 characters of "--bg:" and any spaces, then reads up to the semicolon: "--bg:
  // #0e1014;" gives "#0e1014".
  const size_t value = style->body.find_first_not_of(' ', at + 5);
  EXPECT_EQ(style->body.substr(value, style->body.find(';', value) - value), context->main_window.background);
  // The context holds the declared policy, without the script-src part that `lookup` adds for
  // HTML.
  EXPECT_EQ(context->content_security_policy.size(), 102u);
  // Must hold before the next check, which views the first 8 bytes as the PNG signature.
  ASSERT_GT(context->window_icon.size(), 8u);
  EXPECT_EQ(std::string_view(reinterpret_cast<const char*>(context->window_icon.data()), 8),
            std::string_view("\x89PNG\r\n\x1a\n", 8));
  EXPECT_TRUE(context->grants.allows("dialog.open_folder"));
  // `allows` is an exact match against the granted set, so a name that was not listed is refused.
  EXPECT_FALSE(context->grants.allows("window.hide"));
  EXPECT_FALSE(context->grants.allows("updater.install"));
}

TEST(AppContext, TakesTheVersionItIsBuiltAsWhenItIsASemanticVersion) {
  struct Case {
    std::string_view version;
    // No value means that `create` must refuse the version.
    std::optional<std::array<int, 3>> numbers;
  };
  const Case cases[] = {
      {"0.2.0", std::array{0, 2, 0}},       {"1.10.3-rc.1", std::array{1, 10, 3}},
      {"2.0.0+build.5", std::array{2, 0, 0}}, {"", std::nullopt},
      {"1.2", std::nullopt},                {"01.2.3", std::nullopt},
      {"1.2.3.4", std::nullopt},            {"a.b.c", std::nullopt},
      {"1.2.3x", std::nullopt},             {"-1.2.3", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.version);
    const auto context = AppContext::create(EmbeddedAssets::built_in(), c.version);
    // A mismatch ends the whole test here, so later rows do not run.
    ASSERT_EQ(context.has_value(), c.numbers.has_value());
    if (!context) {
      // The message is checked so that a failure of the embedded files cannot pass for a refused
      // version.
      EXPECT_NE(context.error().find("is not a semantic version"), std::string::npos) << context.error();
      continue;
    }
    EXPECT_EQ(context->identity.version, c.version);
    // The numbers leave out the suffix, while `version` keeps the full text: "2.0.0+build.5" gives
    // 2, 0 and 0.
    EXPECT_EQ((std::array{context->identity.version_major, context->identity.version_minor,
                          context->identity.version_patch}),
              *c.numbers);
  }
}

}  // namespace
}  // namespace korvane::context
