// Start and stop of the two HTTP servers (web UI and agent data).
#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <utility>

#include "apis/apis.h"
#include "apis/pages/render.h"
#include "apis/routes.h"
#include "apis/web/web_state.h"
#include "httpd/compression.h"
#include "httpd/profiling.h"
#include "httpd/server.h"
#include "util/fd_limit.h"
#include "util/log.h"

namespace apis {
namespace {

constexpr std::chrono::seconds kInFlightWait{5};

// Descriptors kept free for everything but the two servers' connections:
// storage (main and alert databases, series files and their journals), the
// service monitors, notifications, the UDP socket and the log.
constexpr std::uint64_t kReservedDescriptors = 256;
constexpr std::size_t kMinConnsPerServer = 16;
constexpr std::size_t kMaxConnsPerServer = 4096;
// Agent reports are a few kilobytes; web UI changes (settings, dashboards)
// not much more.
constexpr std::size_t kAgentDataMaxBody = 1 << 20;
constexpr std::size_t kWebUiMaxBody = 4 << 20;
// The bodies each server holds at once: hundreds of agent reports or web UI
// changes arriving together, but not hundreds of megabytes of unfinished uploads.
constexpr std::size_t kMaxBodyBytesHeld = 32 << 20;
// Of those, what one client (an address; IPv6: its /64) may hold: half, so
// that a fleet of agents behind one address (NAT, a proxy) reporting at once
// has its 2,000 graphs reports of 7 KB in flight, and one client still
// cannot take the room of all others.
constexpr std::size_t kMaxBodyBytesPerClient = kMaxBodyBytesHeld / 2;
// A body over 64 KiB (an upload, not a report or a change) takes room only
// while three quarters of it are not held, and a quarter by its client, so
// that a few clients sending large bodies slowly leave room for the small
// ones. A small body that finds no room waits a moment for some.
constexpr std::size_t kLargeBody = 64 << 10;
constexpr std::size_t kMaxLargeBodyBytesHeld = kMaxBodyBytesHeld / 4 * 3;
constexpr std::size_t kMaxLargeBodyBytesPerClient = kMaxBodyBytesHeld / 4;
constexpr std::chrono::seconds kSmallBodyRoomWait{2};
// Tasks kept free for everything but the two servers' connection threads:
// the server's own threads (storage writers, pollers, timers, the accept and
// tracker threads) and whatever else shares the limit.
constexpr std::uint64_t kReservedTasks = 256;
// Time to read one request, header and body, from its first byte.
constexpr std::chrono::seconds kRequestTime{10};
// Time for a request header from its first byte; the shorter time while a
// server is at its bound of connections, so that clients sending headers
// slowly give their room up to others.
constexpr std::chrono::seconds kHeaderTime{5};
constexpr std::chrono::seconds kHeaderTimeAtBound{2};
// Time a request body may go without a byte, and the shorter time at the
// bound: a body that stalls gives its connection up as a slow header does.
constexpr std::chrono::seconds kBodyStallTime{5};
constexpr std::chrono::seconds kBodyStallTimeAtBound{2};

// What one server lets its clients hold. One client (an address; IPv6: its
// /64) holds at most three quarters of the connections, so that it cannot
// lock the port, yet a fleet of agents behind one address fits.
httpd::ServerOptions serverOptions(std::size_t maxConns, std::size_t maxBody, std::chrono::seconds idleTimeout,
                                   httpd::Admission admit) {
  return httpd::ServerOptions{.maxConns = maxConns,
                              .maxConnsPerClient = std::max<std::size_t>(1, maxConns / 4 * 3),
                              .maxBodyBytes = maxBody,
                              .maxBodyBytesHeld = kMaxBodyBytesHeld,
                              .maxBodyBytesPerClient = kMaxBodyBytesPerClient,
                              .largeBodyBytes = kLargeBody,
                              .maxLargeBodyBytesHeld = kMaxLargeBodyBytesHeld,
                              .maxLargeBodyBytesPerClient = kMaxLargeBodyBytesPerClient,
                              .smallBodyRoomWait = kSmallBodyRoomWait,
                              .requestTime = kRequestTime,
                              .headerTime = kHeaderTime,
                              .headerTimeAtBound = kHeaderTimeAtBound,
                              .bodyStallTime = kBodyStallTime,
                              .bodyStallTimeAtBound = kBodyStallTimeAtBound,
                              .idleTime = idleTimeout,
                              .admit = std::move(admit)};
}

// Half of what limit allows less reserve: each server's share.
std::size_t share(std::uint64_t limit, std::uint64_t reserve) {
  if (limit <= reserve) return kMinConnsPerServer;
  return std::clamp<std::uint64_t>((limit - reserve) / 2, kMinConnsPerServer, kMaxConnsPerServer);
}

// Raises the open-files limit and shares what it allows, less the reserve,
// between the two servers; each connection also takes a thread, so the task
// limit (when there is one) is shared the same way.
std::size_t connectionsPerServer(bool debug) {
  std::uint64_t files = 0;
  if (util::Error e = util::RaiseOpenFilesLimit(&files)) {
    util::Logf("web: cannot raise the open files limit: {}", e);
  }
  std::size_t per = share(files, kReservedDescriptors);
  const std::uint64_t tasks = util::TaskLimit();
  if (tasks > 0) per = std::min(per, share(tasks, kReservedTasks));
  if (debug) {
    util::Logf("web: open files limit {}, task limit {}, at most {} connections per server", files,
               tasks > 0 ? std::to_string(tasks) : std::string("none"), per);
  }
  return per;
}

// The servers of this run; written by StartWeb and StopWeb on the main thread only.
struct servers {
  std::shared_ptr<httpd::Router> uiRouter;
  std::shared_ptr<httpd::Router> agentRouter;
  std::shared_ptr<httpd::HttpServer> ui;
  std::shared_ptr<httpd::HttpServer> agent;
  std::shared_ptr<httpd::HttpServer> pprof;
};

servers& running() {
  static servers* s = new servers();  // the routers are read by connection threads until the process ends
  return *s;
}

}  // namespace

util::Error StartWeb(bool debug, bool apiEnable, const std::string& uiAddress, const std::string& agentDataAddress,
                     const std::string& htpasswdPath, models::MailConfigStatic mail,
                     std::shared_ptr<alerting::Alerting> alerts, const std::string& version,
                     const std::string& buildStamp, std::chrono::seconds idleTimeout) {
  WebState& web = Web();
  web.debug = debug;
  web.mail = std::move(mail);
  web.alerting = std::move(alerts);
  web.version = version;
  web.buildTs = buildStamp;
  if (util::Error e = loadTemplates(kTemplateDir)) return e;
  web.auth = LoadAuth(htpasswdPath);

  servers& s = running();
  const std::size_t maxConns = connectionsPerServer(debug);
  s.uiRouter = std::make_shared<httpd::Router>();
  RegisterWebUiRoutes(*s.uiRouter, apiEnable);
  s.ui = std::make_shared<httpd::HttpServer>(
      "web ui", httpd::CompressHandler(OurHandler(s.uiRouter.get())),
      serverOptions(maxConns, kWebUiMaxBody, idleTimeout, OurAdmission(s.uiRouter.get())));
  if (util::Error e = s.ui->ListenAndServe(uiAddress)) {
    s.ui->Tracker().Close();
    return e;
  }

  s.agentRouter = std::make_shared<httpd::Router>();
  RegisterAgentDataRoutes(*s.agentRouter);
  s.agent = std::make_shared<httpd::HttpServer>(
      "agent data api", OurHandler(s.agentRouter.get()),
      serverOptions(maxConns, kAgentDataMaxBody, idleTimeout, OurAdmission(s.agentRouter.get())));
  if (util::Error e = s.agent->ListenAndServe(agentDataAddress)) {
    s.ui->CloseListener();
    s.ui->Tracker().Close();
    s.agent->Tracker().Close();
    return e;
  }

  if (debug) s.pprof = httpd::StartPprof();
  util::Logf("web: started");
  util::Logf("api: {}", apiEnable ? "enabled" : "disabled");
  return {};
}

void StopWeb() {
  servers& s = running();
  std::vector<httpd::HttpServer*> list;
  if (s.ui) list.push_back(s.ui.get());
  if (s.agent) list.push_back(s.agent.get());
  StopServers(list, Web(), kInFlightWait);
  // The profiling listener ends with the servers, so no thread outlives the stop unaccounted.
  if (s.pprof) {
    s.pprof->CloseListener();
    s.pprof.reset();
  }
  util::Logf("web: stopped successfully");
}

}  // namespace apis
