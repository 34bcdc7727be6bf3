// What the request path of both servers shares, made by the web layer
// (apis::WebLayer, apis.h) when it is built and handed to every route:
//
// - ServingState: the shutting-down flag and the count of requests in
//   progress (both safe from any thread), with the servers' stop and root
//   handler built on them;
// - WebContext: what the handlers use, given at build time and only read
//   afterwards: the storage (reached through its queues), the series
//   queries, the alerting object, cloud discovery's immediate fetch, the
//   settings (debug, basic authentication, SMTP, version) and the page
//   templates.
//
// Routes and root handlers keep both alive by shared pointer for as long as
// a connection thread may still run one of them. Any connection thread may
// read them.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "apis/web/auth.h"
#include "dal/dal.h"
#include "httpd/router.h"
#include "httpd/types.h"
#include "httpd/wait_group.h"
#include "models/mail_config_static.h"
#include "util/log.h"

namespace alerting {
class Alerting;
}

namespace dal {
class AlertDB;
class MainDB;
class SeriesQueries;
}  // namespace dal

namespace httpd {
class HttpServer;
}

namespace apis {

class PageTemplates;  // pages/render.h

struct ServingState {
  std::atomic<std::uint64_t> shuttingDown{0};
  httpd::WaitGroup inFlight;
};

// The stop of the given servers (web UI first): close the listeners, set the
// shutting-down flag, close every open connection, then wait at most
// inFlightWait for the requests in progress. Main thread.
void StopServers(const std::vector<httpd::HttpServer*>& list, ServingState& serving,
                 std::chrono::milliseconds inFlightWait);

// The root handler of a server: 503 while stopping, otherwise the router,
// counted as a request in progress.
httpd::Handler OurHandler(std::shared_ptr<ServingState> serving, std::shared_ptr<const httpd::Router> router);
// The admission of a server, before a request's body is read: 503 while
// stopping, otherwise the router's (redirects, 404, the routes' guards).
httpd::Admission OurAdmission(std::shared_ptr<ServingState> serving, std::shared_ptr<const httpd::Router> router);

struct WebContext {
  // Storage: the handlers run their operations on its thread through its
  // queues (OnStorage, OnAlertStorage, PostToBulk).
  dal::Queues storage{};
  // The datapoints queries (never null).
  std::shared_ptr<const dal::SeriesQueries> series{};
  // Graph checks, the alert snapshot and the test sends (never null).
  std::shared_ptr<alerting::Alerting> alerting{};
  // Asks cloud discovery to fetch the AWS group now; returns once the fetcher
  // has taken the request, at once when it is not running. Empty: nothing.
  std::function<void(const std::string& group)> fetchGroupNow{};

  bool debug = false;
  AuthConfig auth{};
  models::MailConfigStatic mail{};
  std::string version{};
  std::string buildTs{};

  std::shared_ptr<ServingState> serving{};
  std::shared_ptr<PageTemplates> templates{};

  // Runs op(dal::MainDB&) on the storage thread and waits for what it
  // returns (ErrShutdown with empty results once storage
  // stopped). The operation's lines go through the caller's log scope (a
  // request's: limited per client and kind, values cut), which lives while
  // it waits.
  template <typename Op>
  auto OnStorage(Op op) const {
    return storage.PostAndWait([op = std::move(op), scope = util::log::LimitScope::Current()](dal::MainDB& db) mutable {
      util::log::LimitScope limit(scope);
      return op(db);
    });
  }
  // The same for the alert history.
  template <typename Op>
  auto OnAlertStorage(Op op) const {
    return storage.PostAndWaitAlert(
        [op = std::move(op), scope = util::log::LimitScope::Current()](dal::AlertDB& db) mutable {
          util::log::LimitScope limit(scope);
          return op(db);
        });
  }
  // Posts op(dal::IntakeBatch&) on the storage bulk queue (intake's) without
  // waiting for it; ErrShutdown when refused.
  template <typename Op>
  util::Error PostToBulk(Op op) const {
    return storage.PostToBulk(std::move(op));
  }
  // Cloud discovery's immediate fetch of the group, when there is one.
  void FetchGroupNow(const std::string& group) const {
    if (fetchGroupNow) fetchGroupNow(group);
  }
};

}  // namespace apis
