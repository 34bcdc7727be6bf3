// util::json::Value: the JSON library's own value type, for the code that
// builds or takes apart documents freely (tests checking what was sent, test
// peers speaking JSON) and for json.cpp. Including it brings in the whole
// library, so the rest of Korvane reads documents through Document and Node
// (util/json.h) instead.
//
// Pure functions over values; any thread may call them.
#pragma once

#include <string_view>

#include <nlohmann/json.hpp>

#include "util/error.h"
#include "util/json.h"

namespace util::json {

// A parsed JSON document (members in document order).
using Value = nlohmann::ordered_json;

// Parses text into *out by the rules of Parse(text, Document*).
util::Error Parse(std::string_view text, Value* out);

}  // namespace util::json
