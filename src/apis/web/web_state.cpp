#include "apis/web/web_state.h"

#include "httpd/server.h"
#include "util/log.h"

namespace apis {

WebState& Web() {
  static WebState* state = new WebState();  // read by connection threads until the process ends
  return *state;
}

void StopServers(const std::vector<httpd::HttpServer*>& list, WebState& web, std::chrono::milliseconds inFlightWait) {
  util::Logf("web: stop requested");
  for (httpd::HttpServer* srv : list) srv->CloseListener();
  web.shuttingDown.exchange(1);
  for (httpd::HttpServer* srv : list) srv->Tracker().CloseClients();
  util::Logf("web: waiting for in-flight requests to finish processing");
  web.inFlight.WaitTimeout(inFlightWait);
}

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
