#include "apis/web/origin.h"

#include <string>

#include "util/log.h"

namespace apis {
namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// host[:port] without the port when it is the scheme's default.
std::string withoutDefaultPort(std::string authority, std::string_view defaultPort) {
  // A bracketed IPv6 host holds colons of its own: the port follows the ']'.
  std::size_t colon = authority.rfind(':');
  std::size_t bracket = authority.rfind(']');
  if (colon == std::string::npos || (bracket != std::string::npos && colon < bracket)) return authority;
  if (std::string_view(authority).substr(colon + 1) == defaultPort) authority.erase(colon);
  return authority;
}

}  // namespace

bool SameOrigin(std::string_view origin, std::string_view host) {
  if (origin.empty()) return true;
  if (host.empty()) return false;
  const std::string o = lower(origin);
  std::string_view rest;
  std::string_view defaultPort;
  if (o.rfind("http://", 0) == 0) {
    rest = std::string_view(o).substr(7);
    defaultPort = "80";
  } else if (o.rfind("https://", 0) == 0) {
    rest = std::string_view(o).substr(8);
    defaultPort = "443";
  } else {
    return false;  // "null", other schemes, garbage
  }
  // An origin is scheme://host[:port] and nothing else.
  if (rest.empty() || rest.find_first_of("/?#@ ") != std::string_view::npos) return false;
  return withoutDefaultPort(std::string(rest), defaultPort) == withoutDefaultPort(lower(host), "80");
}

bool EnsureSameOrigin(httpd::ResponseWriter& w, const httpd::Request& r) {
  if (!r.headers.Has("Origin")) return true;
  const std::string origin = r.headers.Get("Origin");
  if (SameOrigin(origin.empty() ? "null" : origin, r.headers.Get("Host"))) return true;
  util::Logf("web: refused cross-origin POST to [{}] from origin [{}]", r.path, origin);
  httpd::HttpError(w, "403 Forbidden", 403);
  return false;
}

}  // namespace apis
