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

using RawJson = json::HeldText;

// The members of one JSON object text, each value as written; of a name
// given twice the later value stays.
using RawMembers = std::map<std::string, RawJson>;

}  // namespace korvane::app
