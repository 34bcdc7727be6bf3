// What apis::StartWeb keeps for the life of the process and what the request
// path of both servers shares: the values given at start (written before the
// servers start, only read afterwards), among them the alerting object that
// main built, the shutting-down flag and the count of requests in progress
// (both atomic). Any connection thread may read it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "apis/web/auth.h"
#include "httpd/router.h"
#include "httpd/types.h"
#include "httpd/wait_group.h"
#include "models/mail_config_static.h"

namespace alerting {
class Alerting;
}

namespace httpd {
class HttpServer;
}

namespace apis {

struct WebState {
  bool debug = false;
  AuthConfig auth;
  models::MailConfigStatic mail;
  std::string version;
  std::string buildTs;
  // What the web API and the REST API call of alerting (webapi/neighbours.h).
  std::shared_ptr<alerting::Alerting> alerting;

  std::atomic<std::uint64_t> shuttingDown{0};
  httpd::WaitGroup inFlight;
};

// The process's one web state.
WebState& Web();

// The stop of the given servers (web UI first): close the listeners, set the
// shutting-down flag, close every open connection, then wait at most
// inFlightWait for the requests in progress. Main thread.
void StopServers(const std::vector<httpd::HttpServer*>& list, WebState& web, std::chrono::milliseconds inFlightWait);

// The root handler of a server: 503 while stopping, otherwise the router,
// counted as a request in progress.
httpd::Handler OurHandler(const httpd::Router* router);
// The admission of a server, before a request's body is read: 503 while
// stopping, otherwise the router's (redirects, 404, the routes' guards).
httpd::Admission OurAdmission(const httpd::Router* router);

}  // namespace apis
