#include "apis/webapi/webapi.h"

#include <cstdio>

#include "util/log.h"
#include "util/percent.h"

namespace apis {
util::Error ParseQuery(std::string_view raw, QueryValues* out) {
  util::Error first;
  while (!raw.empty()) {
    std::size_t sep = raw.find_first_of("&;");
    std::string_view pair = raw.substr(0, sep);
    raw = sep == std::string_view::npos ? std::string_view() : raw.substr(sep + 1);
    if (pair.empty()) continue;
    std::size_t eq = pair.find('=');
    std::string key;
    std::string value;
    std::string bad;
    if (!util::PercentDecode(pair.substr(0, eq), &key, util::PercentMode::kForm, &bad) ||
        (eq != std::string_view::npos && !util::PercentDecode(pair.substr(eq + 1), &value, util::PercentMode::kForm, &bad))) {
      if (!first) first = util::Error::New("malformed escape \"" + bad + "\" in query");
      continue;
    }
    (*out)[key].push_back(value);
  }
  return first;
}

std::string FirstValue(const QueryValues& q, const std::string& key) {
  auto it = q.find(key);
  return it == q.end() || it->second.empty() ? std::string() : it->second.front();
}

std::string JsonQuote(std::string_view text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '<': out += "\\u003c"; break;
      case '>': out += "\\u003e"; break;
      case '&': out += "\\u0026"; break;
      default:
        if (c < 0x20) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04x", c);
          out += buf;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  return out;
}

void renderJson(httpd::ResponseWriter& w, std::string_view json) {
  w.Header().Set("Content-Type", "application/json");
  w.WriteHeader(200);
  if (httpd::WriteResult wr = w.Write(json); wr.err) util::Logf("web api: error writing response: {}", wr.err);
}

void renderError(httpd::ResponseWriter& w, std::string_view text) { renderJson(w, "{\"error\":" + JsonQuote(text) + "}"); }

void renderEmptyOK(httpd::ResponseWriter& w) { renderJson(w, "{}"); }
void renderExists(httpd::ResponseWriter& w) { renderJson(w, "{\"exists\":true}"); }
void renderNotFound(httpd::ResponseWriter& w) { renderJson(w, "{\"notfound\":true}"); }
void renderRxError(httpd::ResponseWriter& w, std::string_view text) {
  renderJson(w, "{\"rxerror\":" + JsonQuote(text) + "}");
}
void renderResult(httpd::ResponseWriter& w, std::string_view text) {
  renderJson(w, "{\"result\":" + JsonQuote(text) + "}");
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
  if (util::Error e = ParseQuery(r.rawQuery, &q)) {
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
