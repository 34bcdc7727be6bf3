/*
 * Keeps one process-wide WebState and gates a router with it: 503 once shuttingDown is 1;
 * otherwise the request is counted in inFlight while it is served.
 */
#include "apis/web_state.h"

namespace apis {

WebState& Web() {
  // Never deleted, so threads still serving at exit never see it destroyed.
  static WebState* state = new WebState();  // read by connection threads until the process ends
  return *state;
}

// Holds the router by raw pointer, so the router must outlive the handler.
httpd::Handler OurHandler(const httpd::Router* router) {
  return [router](httpd::ResponseWriter& w, httpd::Request& r) {
    WebState& web = Web();
    if (web.shuttingDown.load() == 1) {
      httpd::HttpError(w, "503 shutting down", 503);
      return;
    }
    web.inFlight.Add(1);
    struct done {
      WebState& web;
      ~done() { web.inFlight.Add(-1); }
    } guard{web};
    router->Serve(w, r);
  };
}

httpd::Admission OurAdmission(const httpd::Router* router) {
  return [router](httpd::ResponseWriter& w, httpd::Request& r) {
    if (Web().shuttingDown.load() == 1) {
      httpd::HttpError(w, "503 shutting down", 503);
      return false;
    }
    return router->Admit(w, r);
  };
}

}  // namespace apis
