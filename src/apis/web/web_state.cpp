/*
 * Puts the shutting-down flag and in-flight count of ServingState in front of each server's
 * router. OurAdmission and OurHandler answer 503 once shuttingDown is 1, and OurHandler counts
 * every request it passes on, which is the count StopServers waits for.
 */
#include "apis/web/web_state.h"

#include "httpd/server.h"
#include "util/log.h"

namespace apis {

void StopServers(const std::vector<httpd::HttpServer*>& list, ServingState& serving,
                 std::chrono::milliseconds inFlightWait) {
  util::Logf("web: stop requested");
  for (httpd::HttpServer* srv : list) srv->CloseListener();
  // Set after the listeners close and before the connections do, so requests still arriving get
  // 503. The wait's result is ignored.
  serving.shuttingDown.exchange(1);
  for (httpd::HttpServer* srv : list) srv->Tracker().CloseClients();
  util::Logf("web: waiting for in-flight requests to finish processing");
  serving.inFlight.WaitTimeout(inFlightWait);
}

httpd::Handler OurHandler(std::shared_ptr<ServingState> serving, std::shared_ptr<const httpd::Router> router) {
  return [serving = std::move(serving), router = std::move(router)](httpd::ResponseWriter& w, httpd::Request& r) {
    if (serving->shuttingDown.load() == 1) {
      httpd::HttpError(w, "503 shutting down", 503);
      return;
    }
    serving->inFlight.Add(1);
    // The destructor gives the count back on any exit from Serve.
    struct done {
      ServingState& serving;
      ~done() { serving.inFlight.Add(-1); }
    } guard{*serving};
    router->Serve(w, r);
  };
}

httpd::Admission OurAdmission(std::shared_ptr<ServingState> serving, std::shared_ptr<const httpd::Router> router) {
  return [serving = std::move(serving), router = std::move(router)](httpd::ResponseWriter& w, httpd::Request& r) {
    if (serving->shuttingDown.load() == 1) {
      httpd::HttpError(w, "503 shutting down", 503);
      return false;
    }
    return router->Admit(w, r);
  };
}

}  // namespace apis
