#include "proto/manifest.h"

#include <fmt/format.h>

#include <array>

namespace korvane {
namespace {

constexpr std::array<std::string_view, 3> kPlatformNames = {"linux-x86_64", "windows-x86_64",
                                                            "macos-universal"};

}  // namespace

std::optional<Platform> Platform::from_name(std::string_view name) {
  for (size_t i = 0; i < kPlatformNames.size(); ++i) {
    if (kPlatformNames[i] == name) return Platform(static_cast<Value>(i));
  }
  return std::nullopt;
}

std::string_view Platform::name() const { return kPlatformNames[value]; }

namespace json {

bool Codec<Platform>::read(Reader& r, Platform& out) {
  // The variant's name as the reader reads an identifier: a string, named
  // as found when it is no platform.
  const auto variant = [&r, &out]() {
    const int c = r.peek_ws();
    if (c < 0) return r.fail_peek(Code::EofWhileParsingValue);
    if (c != '"') return r.invalid_type("variant identifier");
    r.eat();
    std::string_view name;
    if (!r.parse_str(name)) return false;
    const auto platform = Platform::from_name(name);
    if (!platform) {
      r.fail_message(fmt::format(
          "unknown variant `{}`, expected one of `linux-x86_64`, `windows-x86_64`, `macos-universal`",
          name));
      r.fix_position();
      return false;
    }
    out = *platform;
    return true;
  };
  const int c = r.peek_ws();
  if (c == '"') return variant();
  if (c < 0) return r.fail_peek(Code::EofWhileParsingValue);
  if (c != '{') return r.fail_peek(Code::ExpectedSomeValue);
  if (!r.enter()) return false;
  r.eat();
  if (!variant() || !r.object_colon()) return false;
  // The member's value must be null.
  const int v = r.peek_ws();
  if (v < 0) return r.fail_peek(Code::EofWhileParsingValue);
  if (v != 'n') return r.invalid_type("unit");
  r.eat();
  if (!r.parse_ident("ull")) return false;
  r.leave();
  const int end = r.peek_ws();
  if (end == '}') {
    r.eat();
    return true;
  }
  return r.fail(end < 0 ? Code::EofWhileParsingObject : Code::ExpectedSomeValue);
}

}  // namespace json
}  // namespace korvane
