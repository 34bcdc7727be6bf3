// The conventions shared by every web API handler and the agent endpoints:
// reading the input (a POST body, or the JSON of the GET parameter "data"),
// and the replies, always status 200 with content type "application/json":
// {"error": text}, {} or a result record. A body the server could not read
// (beyond its size bound, or chunked in a way that does not parse) is
// answered {"error":"error reading request"}.
// Called on connection threads.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "httpd/types.h"
#include "util/error.h"
#include "util/json.h"
#include "util/log.h"
#include "util/percent.h"

namespace apis {

// Decoded query parameters (util::ParseQuery with the HTML form rules).
using util::QueryValues;

// The first value of key, or the empty text.
std::string FirstValue(const QueryValues& q, const std::string& key);

// Fills the caller's record from JSON text; returns the decoding error.
using JsonDecoder = std::function<util::Error(const std::string& json)>;

bool getJson(httpd::ResponseWriter& w, httpd::Request& r, const JsonDecoder& decode);
bool getJsonFromParam(httpd::ResponseWriter& w, httpd::Request& r, const JsonDecoder& decode);

// The decoder that fills a record.
template <class T>
JsonDecoder Into(T* record) {
  return [record](const std::string& text) { return util::json::Decode(text, record); };
}

// Writes json (already encoded) with status 200 as the reply.
void renderJson(httpd::ResponseWriter& w, std::string_view json);
void renderError(httpd::ResponseWriter& w, std::string_view text);
// {}
void renderEmptyOK(httpd::ResponseWriter& w);
// The domain answers {"exists":true}, {"notfound":true}, {"rxerror": text},
// the test-send outcome {"result": text} and the e-mail fault {"code": n}.
void renderExists(httpd::ResponseWriter& w);
void renderNotFound(httpd::ResponseWriter& w);
void renderRxError(httpd::ResponseWriter& w, std::string_view text);
void renderResult(httpd::ResponseWriter& w, std::string_view text);
void renderCode(httpd::ResponseWriter& w, int code);

// A record (or list, or map) encoded as compact JSON with status 200. When it
// cannot be encoded nothing is written: the server sends its empty reply.
template <class T>
void renderOK(httpd::ResponseWriter& w, const T& value) {
  std::string out;
  if (util::Error e = util::json::Encode(value, &out)) {
    util::Logf("web api: unable to send back response: {}", e);
    return;
  }
  renderJson(w, out);
}

}  // namespace apis
