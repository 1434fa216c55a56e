#include "app/context/context.h"

#include "app/context/embedded_data.h"

namespace korvane::context {

std::expected<AppContext, std::string> AppContext::create(EmbeddedAssets assets) {
  if (auto checked = assets.check(); !checked) return std::unexpected(checked.error());
  return AppContext{
      .identity =
          {
              .product_name = "Korvane",
              .version = "0.1.0",
              .version_major = 0,
              .version_minor = 1,
              .version_patch = 0,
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
