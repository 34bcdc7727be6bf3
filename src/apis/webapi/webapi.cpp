#include "apis/webapi/webapi.h"

#include "util/log.h"
#include "util/percent.h"

namespace apis {
std::string FirstValue(const QueryValues& q, const std::string& key) {
  auto it = q.find(key);
  return it == q.end() || it->second.empty() ? std::string() : it->second.front();
}

namespace {

// {"key":text}, the text quoted by the JSON layer's rules.
std::string textReply(const char* key, std::string_view text) {
  return util::json::ToJson(util::json::Object().Add(key, std::string(text)));
}

}  // namespace

void renderJson(httpd::ResponseWriter& w, std::string_view json) {
  w.Header().Set("Content-Type", "application/json");
  w.WriteHeader(200);
  if (httpd::WriteResult wr = w.Write(json); wr.err) util::Logf("web api: error writing response: {}", wr.err);
}

void renderError(httpd::ResponseWriter& w, std::string_view text) { renderJson(w, textReply("error", text)); }

void renderEmptyOK(httpd::ResponseWriter& w) { renderJson(w, "{}"); }
void renderExists(httpd::ResponseWriter& w) { renderJson(w, "{\"exists\":true}"); }
void renderNotFound(httpd::ResponseWriter& w) { renderJson(w, "{\"notfound\":true}"); }
void renderRxError(httpd::ResponseWriter& w, std::string_view text) {
  renderJson(w, textReply("rxerror", text));
}
void renderResult(httpd::ResponseWriter& w, std::string_view text) {
  renderJson(w, textReply("result", text));
}
void renderCode(httpd::ResponseWriter& w, int code) { renderJson(w, "{\"code\":" + std::to_string(code) + "}"); }

bool getJson(httpd::ResponseWriter& w, httpd::Request& r, const JsonDecoder& decode) {
  if (!r.bodyError.empty()) {
    util::Logf("web api: error reading request body: {}", r.bodyError);
    renderError(w, "error reading request");
    return false;
  }
  if (util::Error e = decode(r.body)) {
    util::Logf("web api: unmarshal json: {}", e);
    renderError(w, "bad json");
    return false;
  }
  return true;
}

bool getJsonFromParam(httpd::ResponseWriter& w, httpd::Request& r, const JsonDecoder& decode) {
  QueryValues q;
  if (util::Error e = util::ParseQuery(r.rawQuery, &q)) {
    util::Logf("web api: bad params: {}", e);
    renderError(w, "bad params");
    return false;
  }
  std::string data = FirstValue(q, "data");
  if (data.empty()) {
    util::Logf("web api: query param \"data\" not found in request");
    renderError(w, "bad params");
    return false;
  }
  if (util::Error e = decode(data)) {
    util::Logf("web api: unmarshal json: {}", e);
    renderError(w, "bad json");
    return false;
  }
  return true;
}

}  // namespace apis
