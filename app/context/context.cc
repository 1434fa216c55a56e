/*
 * Builds an `AppContext` from constants, the given assets and a version text. `create` first has
 * the assets checked, then splits the version with `version_numbers`, and fills in the structure
 * only when both succeed. The caller gets either a complete context or one error text; if both are
 * bad, it is the assets' error.
 */
#include "app/context/context.h"

#include <array>
#include <charconv>
#include <optional>

#include "app/context/embedded_data.h"

namespace korvane::context {

namespace {

// MAJOR.MINOR.PATCH, each a number without leading zeros, then at most a
// pre-release or build suffix.
std::optional<std::array<int, 3>> version_numbers(std::string_view version) {
  std::array<int, 3> numbers{};
  const char* at = version.data();
  const char* end = version.data() + version.size();
  for (size_t i = 0; i < numbers.size(); ++i) {
    if (i > 0) {
      if (at == end || *at != '.') return std::nullopt;
      ++at;
    }
    const auto digit = [](char c) { return c >= '0' && c <= '9'; };
    // The digit test also keeps out a minus sign, which `from_chars` would accept. A lone zero
    // passes, as in "0.2.0", while "01.2.3" fails. Empty text stops at `at == end`, before any
    // read.
    if (at == end || !digit(*at) || (*at == '0' && at + 1 != end && digit(at[1]))) return std::nullopt;
    auto [next, error] = std::from_chars(at, end, numbers[i]);
    // A number too large for int fails here with a range error.
    if (error != std::errc() || next == at) return std::nullopt;
    at = next;
  }
  if (at != end && *at != '-' && *at != '+') return std::nullopt;
  return numbers;
}

}  // namespace

std::expected<AppContext, std::string> AppContext::create(EmbeddedAssets assets, std::string_view version) {
  if (auto checked = assets.check(); !checked) return std::unexpected(checked.error());
  const auto numbers = version_numbers(version);
  if (!numbers) return std::unexpected("the program's version " + std::string(version) + " is not a semantic version");
  // The policy constant is qualified because inside this member function the plain name means the
  // `AppContext` field.
  return AppContext{
      .identity =
          {
              .product_name = "Korvane",
              .version = std::string(version),
              .version_major = (*numbers)[0],
              .version_minor = (*numbers)[1],
              .version_patch = (*numbers)[2],
              .identifier = "dev.tavrik.korvane",
              .package_name = "korvane-app",
              .description = "The Korvane launcher: a window and a tray over korvane-core",
              .authors = "",
          },
      .main_window =
          {
              .label = "main",
              .page = "index.html",
              .title = "Korvane",
              .width = 1200,
              .height = 760,
              .min_width = 900,
              .min_height = 600,
              .visible_when_created = false,
              .resizable = true,
              .decorations = true,
              .zoom_keys = false,
              .file_drops = true,
              .background = "#0e1014",
          },
      .content_security_policy = std::string(context::content_security_policy),
      .window_icon = embedded::window_icon,
      .updater = {.require_signed_version = true},
      .grants = {.operations = {"event.listen", "event.unlisten", "app.version",
                                "dialog.open_folder", "path.scheme_url"}},
      .assets = std::move(assets),
  };
}

}  // namespace korvane::context
