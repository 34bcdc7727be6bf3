// apis: the web servers (web UI and agent data) and the UDP intake.
// korvane-server's main builds the web layer (WebLayer) from one record of
// what it needs (WebOptions), starts it and stops it, on its main thread.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "apis/intake/udp.h"  // UdpServer
#include "dal/dal.h"           // Queues
#include "models/mail_config_static.h"
#include "util/error.h"

namespace alerting {
class Alerting;
}

namespace dal {
class SeriesQueries;
class Storage;
}  // namespace dal

namespace httpd {
class HttpServer;
class Router;
}  // namespace httpd

namespace apis {

struct ServingState;
struct WebContext;

// How long a kept-alive connection of either server may wait for its next
// request unless server.cfg says otherwise (listen.idle-timeout).
inline constexpr std::chrono::seconds kDefaultIdleTimeout{120};

// What the web layer needs, given once by main.
struct WebOptions {
  // Storage, reached through its queues; started before the web layer and
  // stopped after it.
  dal::Queues storage{};
  // The datapoints queries on that storage (never null).
  std::shared_ptr<const dal::SeriesQueries> series{};
  // Graph checks, the alert snapshot and the test sends of the web API and
  // the REST API (never null).
  std::shared_ptr<alerting::Alerting> alerting{};
  // Cloud discovery's immediate fetch of an AWS group, after a change of one;
  // empty: none.
  std::function<void(const std::string& group)> fetchGroupNow{};

  bool debug = false;
  bool apiEnable = false;  // the REST API's routes
  std::string uiAddress{};
  std::string agentDataAddress{};
  std::string htpasswdPath{};
  models::MailConfigStatic mail{};
  std::string version{};
  std::string buildStamp{};
  std::chrono::seconds idleTimeout = kDefaultIdleTimeout;
};

// The two HTTP servers with their routes. Built, started and stopped by the
// main thread; the requests run on the servers' connection threads, which
// keep what the routes captured (the context, the routers) for as long as
// they run.
class WebLayer {
 public:
  explicit WebLayer(WebOptions options);
  WebLayer(const WebLayer&) = delete;
  WebLayer& operator=(const WebLayer&) = delete;
  // Stops the servers when Stop was not called.
  ~WebLayer();

  // Loads the page templates, then starts both servers ("web: started",
  // "api: enabled" or "disabled"); a failed start leaves nothing listening.
  // Once only.
  util::Error Start();
  // Closes the listeners and connections, waits a little for the requests
  // in progress ("web: stopped successfully"). Idempotent.
  void Stop();

 private:
  const bool apiEnable_;
  const std::string uiAddress_;
  const std::string agentDataAddress_;
  const std::string htpasswdPath_;
  const std::chrono::seconds idleTimeout_;
  const std::shared_ptr<ServingState> serving_;
  const std::shared_ptr<WebContext> web_;
  std::shared_ptr<httpd::HttpServer> ui_;
  std::shared_ptr<httpd::HttpServer> agent_;
  std::shared_ptr<httpd::HttpServer> pprof_;
  bool started_ = false;
};

}  // namespace apis
