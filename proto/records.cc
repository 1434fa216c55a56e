#include "proto/records.h"

namespace korvane {

Result<Manifest> GameState::manifest() const { return parse_installed_manifest(build.manifest); }

}  // namespace korvane

namespace korvane::json {

bool Codec<Builds>::read(Reader& r, Builds& out) {
  // First every member as its text, checked for syntax only (the later of
  // a repeated name stays), in byte order of the names, so that an entry
  // for a platform this program never reads cannot refuse the catalog ...
  std::map<std::string, HeldText> held;
  if (!Codec<std::map<std::string, HeldText>>::read(r, held)) return false;
  // ... then the builds of the known platforms. An error here has no
  // position of its own; the enclosing game gives it the reading position.
  for (const auto& [name, value] : held) {
    const auto platform = Platform::from_name(name);
    if (!platform) continue;
    auto build = from_held<Build>(value);
    if (!build) return r.fail_message(std::move(build.error().message));
    out.insert_or_assign(*platform, std::move(*build));
  }
  return true;
}

bool Codec<Builds>::write(Writer& w, const Builds& value) {
  w.open('{');
  bool first = true;
  for (const auto& [platform, build] : value) {
    w.member(platform.name(), first);
    first = false;
    Codec<Build>::write(w, build);
  }
  w.close('}', !value.empty());
  return true;
}

}  // namespace korvane::json
