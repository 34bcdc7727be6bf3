/*
 * Matches requests to routes and normalizes paths. Handle splits a template into segments once,
 * while HandlePrefix keeps only the prefix. find walks the routes in order through matches, which
 * percent-decodes each raw segment before comparing it. Admit and Serve both redirect unclean
 * paths first and then look the route up. Admit runs the guard and sets r.admitted, so Serve skips
 * the guard for that request before storing the variables and calling the handler.
 */
#include "httpd/router.h"

#include <cctype>
#include <cstdio>

#include "util/percent.h"

namespace httpd {
namespace {

// Splits at every slash with no merging: "/a/b" gives "", "a", "b" and "/a/" gives "", "a", "", so
// a template and a path match only with the same slash layout.
std::vector<std::string> splitSegments(std::string_view p) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (;;) {
    std::size_t slash = p.find('/', start);
    if (slash == std::string_view::npos) {
      out.emplace_back(p.substr(start));
      return out;
    }
    out.emplace_back(p.substr(start, slash - start));
    start = slash + 1;
  }
}

bool isVariable(const std::string& seg) { return seg.size() >= 2 && seg.front() == '{' && seg.back() == '}'; }

}  // namespace

std::string CleanPath(std::string_view p) {
  // A relative path gets a leading slash: "a//b/../c/" becomes "/a//b/../c/", whose parts a, b,
  // then b popped, then c, give "/a/c/".
  std::string in = p.empty() || p[0] != '/' ? "/" + std::string(p) : std::string(p);
  std::vector<std::string_view> parts;
  std::string_view view(in);
  std::size_t i = 0;
  while (i < view.size()) {
    while (i < view.size() && view[i] == '/') ++i;
    std::size_t end = view.find('/', i);
    if (end == std::string_view::npos) end = view.size();
    std::string_view part = view.substr(i, end - i);
    i = end;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // A ".." above the root is dropped, so "/../x" cleans to "/x".
      if (!parts.empty()) parts.pop_back();
      continue;
    }
    parts.push_back(part);
  }
  std::string out;
  for (auto part : parts) {
    out += '/';
    out += part;
  }
  // With no parts left ("/", "/./", "/..") the result is the root, with no second trailing slash.
  if (out.empty()) return "/";
  if (in.back() == '/') out += '/';
  return out;
}

std::string EscapePath(std::string_view p) {
  static const std::string_view kKeep = "-._~!$&'()*+,;=:@/";
  std::string out;
  for (unsigned char c : p) {
    if (std::isalnum(c) || kKeep.find(static_cast<char>(c)) != std::string_view::npos) {
      out += static_cast<char>(c);
    } else {
      char buf[4];
      // Each byte outside the kept set becomes %XX in upper-case hex, e.g. a space becomes "%20";
      // buf holds those three characters and the terminator.
      std::snprintf(buf, sizeof buf, "%%%02X", c);
      out += buf;
    }
  }
  return out;
}

void Router::Handle(std::string method, std::string pattern, Handler h, Admission guard) {
  Route r;
  r.method = std::move(method);
  // The segments are split before pattern is moved from.
  r.segments = splitSegments(pattern);
  r.pattern = std::move(pattern);
  r.handler = std::move(h);
  r.guard = std::move(guard);
  routes_.push_back(std::move(r));
}

void Router::HandlePrefix(std::string method, std::string prefix, Handler h, Admission guard) {
  Route r;
  r.method = std::move(method);
  r.prefix = true;
  r.pattern = std::move(prefix);
  r.handler = std::move(h);
  r.guard = std::move(guard);
  routes_.push_back(std::move(r));
}

bool Router::matches(const Route& route, const Request& r, std::map<std::string, std::string>* vars) const {
  if (!route.method.empty() && route.method != r.method) return false;
  // A prefix route compares the decoded path byte for byte, so a path shorter than the prefix
  // never matches.
  if (route.prefix) return r.path.compare(0, route.pattern.size(), route.pattern) == 0;
  // Segments are split before they are decoded, so an encoded "/" (%2F)
  // stays inside its segment: a name holding "/" fills one variable.
  std::vector<std::string> segs = splitSegments(r.rawPath.empty() ? r.path : r.rawPath);
  if (segs.size() != route.segments.size()) return false;
  for (std::size_t i = 0; i < segs.size(); ++i) {
    std::string seg;
    if (r.rawPath.empty()) {
      seg = segs[i];
    } else if (!util::PercentDecode(segs[i], &seg)) {
      return false;
    }
    const std::string& want = route.segments[i];
    if (isVariable(want)) {
      // An empty segment never fills a variable, so "/users/" misses "/users/{id}".
      if (seg.empty()) return false;
      (*vars)[want.substr(1, want.size() - 2)] = std::move(seg);
    } else if (want != seg) {
      return false;
    }
  }
  return true;
}

bool Router::redirected(ResponseWriter& w, const Request& r) {
  std::string clean = CleanPath(r.path);
  // The comparison uses the decoded path; the Location is re-encoded and carries the raw query
  // unchanged.
  if (clean == r.path) return false;
  std::string location = EscapePath(clean);
  if (!r.rawQuery.empty()) location += "?" + r.rawQuery;
  w.Header().Set("Location", location);
  w.WriteHeader(301);
  return true;
}

const Router::Route* Router::find(const Request& r, std::map<std::string, std::string>* vars) const {
  for (const Route& route : routes_) {
    // Cleared for each route, so variables filled by a template that later failed do not leak into
    // the next match.
    vars->clear();
    if (matches(route, r, vars)) return &route;
  }
  return nullptr;
}

bool Router::Admit(ResponseWriter& w, Request& r) const {
  if (redirected(w, r)) return false;
  std::map<std::string, std::string> vars;
  const Route* route = find(r, &vars);
  if (route == nullptr) {
    NotFound(w, r);
    return false;
  }
  if (route->guard && !route->guard(w, r)) return false;
  // Marks the guard as passed, so Serve does not run it again.
  r.admitted = true;
  return true;
}

void Router::Serve(ResponseWriter& w, Request& r) const {
  if (redirected(w, r)) return;
  std::map<std::string, std::string> vars;
  const Route* route = find(r, &vars);
  if (route == nullptr) return NotFound(w, r);
  // The redirect and lookup repeat here because Admit keeps only the admitted flag; variables
  // reach the handler only through this call.
  if (route->guard && !r.admitted && !route->guard(w, r)) return;
  r.vars = std::move(vars);
  route->handler(w, r);
}

}  // namespace httpd
