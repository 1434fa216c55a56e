// A JSON value kept as the text it was written in (syntax checked), so that
// it can be read later into its declared type by that type's own rules: the
// arguments of a command are taken one by one, and a record argument is
// read exactly as the same record's file would be (a member given twice is
// refused, not silently merged).
#pragma once

#include <map>
#include <string>

#include "proto/json.h"

namespace korvane::app {

struct RawJson {
  std::string text;
};

// The members of one JSON object text, each value as written; of a name
// given twice the later value stays.
using RawMembers = std::map<std::string, RawJson>;

}  // namespace korvane::app

template <>
struct korvane::json::Codec<korvane::app::RawJson> {
  static bool read(Reader& r, app::RawJson& out) {
    r.peek_ws();
    const size_t start = r.position();
    if (!r.ignore_value()) return false;
    out.text = std::string(r.slice(start, r.position()));
    return true;
  }
  static bool write(Writer& w, const app::RawJson& value) {
    w.raw(value.text);
    return true;
  }
};
