// services JSON bodies: the first JSON value of a reply body (what follows it
// is not read, see util::json::ParseFirst), decoded through util::json. Used by the HTTP monitors on
// their worker threads; pure functions, any thread.
#pragma once

#include <string_view>

#include "util/error.h"
#include "util/json.h"

namespace services {

// The first JSON value of body, which must be an object, decoded into the
// record *out with util::json's reading rules; a type mismatch is an error.
template <class T>
util::Error DecodeJsonBody(std::string_view body, T* out) {
  util::json::Document doc;
  if (util::Error e = util::json::ParseFirst(body, &doc)) return e;
  if (!doc.Root().IsObject()) return util::Error::Format("json: cannot decode {} into an object", doc.Root().TypeName());
  return util::json::DecodeValue(doc.Root(), out);
}

}  // namespace services
