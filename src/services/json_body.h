// services JSON bodies: the first JSON value of a reply body (what follows it
// is not read), decoded through util::json. Used by the HTTP monitors on
// their worker threads; pure functions, any thread.
#pragma once

#include <string_view>

#include "util/error.h"
#include "util/json.h"

namespace services {

// Parses the first JSON value of body; a body that holds none, or not a whole
// value, is an error ("json: ..." with the parser's text).
util::Error ParseFirstJsonValue(std::string_view body, util::json::Value* out);

// The first JSON value of body, which must be an object, decoded into the
// record *out with util::json's reading rules; a type mismatch is an error.
template <class T>
util::Error DecodeJsonBody(std::string_view body, T* out) {
  util::json::Value v;
  if (util::Error e = ParseFirstJsonValue(body, &v)) return e;
  if (!v.is_object()) return util::Error::Format("json: cannot decode {} into an object", v.type_name());
  return util::json::DecodeValue(v, out);
}

}  // namespace services
