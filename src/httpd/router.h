// The request router: routes tried in registration order,
// each an exact path, a path template with variables ({name} matches one
// non-empty segment) or a path prefix, optionally restricted to one method.
// Before matching, an unclean path ("." or ".." elements, doubled slashes) is
// redirected (301) to its clean form. A miss, also one where only the method
// differs, is answered 404 "404 page not found"; 405 is never sent.
// A route may carry a guard (credentials, origin) that Admit runs on the
// request's header, before the server reads the body: a redirect, a miss and
// a refused guard are answered there, so their bodies are never buffered.
// Serve runs the guard itself when the request was not admitted (a server
// without admission). Routes are registered before the server starts; Admit
// and Serve are then called by any number of connection threads at once
// (read only).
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
  // method empty: any method. guard: the route's admission, or none.
  void Handle(std::string method, std::string pattern, Handler h, Admission guard = nullptr);
  void HandlePrefix(std::string method, std::string prefix, Handler h, Admission guard = nullptr);

  // The admission of a server with this router (Admission): false when it
  // has answered (redirect, 404, refused guard).
  bool Admit(ResponseWriter& w, Request& r) const;
  void Serve(ResponseWriter& w, Request& r) const;

 private:
  struct Route {
    std::string method;
    bool prefix = false;
    std::string pattern;
    std::vector<std::string> segments;  // template segments; "{x}" is a variable
    Handler handler;
    Admission guard;
  };
  bool matches(const Route& route, const Request& r, std::map<std::string, std::string>* vars) const;
  // Answers the redirect of an unclean path; true when it did.
  static bool redirected(ResponseWriter& w, const Request& r);
  // The first route matching r, with its variables; null for none.
  const Route* find(const Request& r, std::map<std::string, std::string>* vars) const;

  std::vector<Route> routes_;
};

}  // namespace httpd
