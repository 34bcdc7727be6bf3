// The request router: routes tried in registration order,
// each an exact path, a path template with variables ({name} matches one
// non-empty segment) or a path prefix, optionally restricted to one method.
// Before matching, an unclean path ("." or ".." elements, doubled slashes) is
// redirected (301) to its clean form. A miss, also one where only the method
// differs, is answered 404 "404 page not found"; 405 is never sent.
// Routes are registered before the server starts; Serve is then called by any
// number of connection threads at once (read only).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "httpd/types.h"

namespace httpd {

// The clean form of a request path: rooted, "." and ".." resolved, slashes
// single, a trailing slash kept.
std::string CleanPath(std::string_view p);

// Percent-encodes a decoded path for a Location header.
std::string EscapePath(std::string_view p);

class Router {
 public:
  // method empty: any method.
  void Handle(std::string method, std::string pattern, Handler h);
  void HandlePrefix(std::string method, std::string prefix, Handler h);

  void Serve(ResponseWriter& w, Request& r) const;

 private:
  struct Route {
    std::string method;
    bool prefix = false;
    std::string pattern;
    std::vector<std::string> segments;  // template segments; "{x}" is a variable
    Handler handler;
  };
  bool matches(const Route& route, const Request& r, std::map<std::string, std::string>* vars) const;

  std::vector<Route> routes_;
};

}  // namespace httpd
