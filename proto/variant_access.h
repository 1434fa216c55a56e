// VariantAccess: the `is<V>()` / `as<V>()` questions of the project's tagged
// unions (CoreError, ManifestError, LauncherEvent, AccountState), each of
// which keeps its alternatives in a std::variant member named `value`.
// Pure accessors; the same thread rules as the value they look at.
#pragma once

#include <variant>

namespace korvane {

template <typename Derived>
class VariantAccess {
 public:
  template <typename V>
  bool is() const {
    return std::holds_alternative<V>(self().value);
  }
  template <typename V>
  const V* as() const {
    return std::get_if<V>(&self().value);
  }
  bool operator==(const VariantAccess&) const = default;

 private:
  const Derived& self() const { return static_cast<const Derived&>(*this); }
};

}  // namespace korvane
