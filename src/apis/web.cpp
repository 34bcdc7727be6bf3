// The web layer: start and stop of the two HTTP servers (web UI and agent
// data) with the routes that capture its context.
#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <utility>

#include "apis/apis.h"
#include "apis/pages/render.h"
#include "apis/routes.h"
#include "apis/web/auth.h"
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
// Of those, what one client (an address; IPv6: its /64) may hold: 15 MiB, so
// that a fleet of agents behind one address (NAT, a proxy) reporting at once
// has its 2,000 graphs reports of 7 KB in flight, and two clients still
// cannot take the room of all others.
constexpr std::size_t kMaxBodyBytesPerClient = kMaxBodyBytesHeld / 32 * 15;
// A body over 64 KiB (an upload, not a report or a change) takes room only
// while three quarters of it are not held, and a quarter by its client, so
// that a few clients sending large bodies slowly leave room for the small
// ones. A small body that finds no room waits a moment for some.
constexpr std::size_t kLargeBody = 64 << 10;
constexpr std::size_t kMaxLargeBodyBytesHeld = kMaxBodyBytesHeld / 4 * 3;
constexpr std::size_t kMaxLargeBodyBytesPerClient = kMaxBodyBytesHeld / 4;
constexpr std::chrono::seconds kSmallBodyRoomWait{2};
// Meanwhile it has bodies that arrive slower than 1 KiB a second cut off,
// the slowest first: bodies trickled in do not keep the room from reports.
constexpr std::size_t kMinBodyRate = 1 << 10;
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
httpd::ServerOptions ServerOptionsFor(std::size_t maxConns, std::size_t maxBody, std::chrono::seconds idleTimeout,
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
                              .minBodyRate = kMinBodyRate,
                              .requestTime = kRequestTime,
                              .headerTime = kHeaderTime,
                              .headerTimeAtBound = kHeaderTimeAtBound,
                              .bodyStallTime = kBodyStallTime,
                              .bodyStallTimeAtBound = kBodyStallTimeAtBound,
                              .idleTime = idleTimeout,
                              .admit = std::move(admit)};
}

// Half of what limit allows less reserve: each server's share.
std::size_t Share(std::uint64_t limit, std::uint64_t reserve) {
  if (limit <= reserve) return kMinConnsPerServer;
  return std::clamp<std::uint64_t>((limit - reserve) / 2, kMinConnsPerServer, kMaxConnsPerServer);
}

// Raises the open-files limit and shares what it allows, less the reserve,
// between the two servers; each connection also takes a thread, so the task
// limit (when there is one) is shared the same way.
std::size_t ConnectionsPerServer(bool debug) {
  std::uint64_t files = 0;
  if (util::Error e = util::RaiseOpenFilesLimit(&files)) {
    util::Logf("web: cannot raise the open files limit: {}", e);
  }
  std::size_t per = Share(files, kReservedDescriptors);
  const std::uint64_t tasks = util::TaskLimit();
  if (tasks > 0) per = std::min(per, Share(tasks, kReservedTasks));
  if (debug) {
    util::Logf("web: open files limit {}, task limit {}, at most {} connections per server", files,
               tasks > 0 ? std::to_string(tasks) : std::string("none"), per);
  }
  return per;
}

}  // namespace

WebLayer::WebLayer(WebOptions options)
    : apiEnable_(options.apiEnable),
      uiAddress_(std::move(options.uiAddress)),
      agentDataAddress_(std::move(options.agentDataAddress)),
      htpasswdPath_(std::move(options.htpasswdPath)),
      idleTimeout_(options.idleTimeout),
      serving_(std::make_shared<ServingState>()),
      web_(new WebContext{.storage = options.storage,
                          .series = std::move(options.series),
                          .alerting = std::move(options.alerting),
                          .fetchGroupNow = std::move(options.fetchGroupNow),
                          .debug = options.debug,
                          .mail = std::move(options.mail),
                          .version = std::move(options.version),
                          .buildTs = std::move(options.buildStamp),
                          .serving = serving_,
                          .templates = std::make_shared<PageTemplates>()}) {}

WebLayer::~WebLayer() { Stop(); }

util::Error WebLayer::Start() {
  if (util::Error e = web_->templates->Load(kTemplateDir)) return e;
  web_->auth = LoadAuth(htpasswdPath_);
  const std::shared_ptr<const WebContext> web = web_;

  const std::size_t maxConns = ConnectionsPerServer(web_->debug);
  auto uiRouter = std::make_shared<httpd::Router>();
  RegisterWebUiRoutes(*uiRouter, web, apiEnable_);
  ui_ = std::make_shared<httpd::HttpServer>(
      "web ui", httpd::CompressHandler(OurHandler(serving_, uiRouter)),
      ServerOptionsFor(maxConns, kWebUiMaxBody, idleTimeout_, OurAdmission(serving_, uiRouter)));
  if (util::Error e = ui_->ListenAndServe(uiAddress_)) {
    ui_->Tracker().Close();
    ui_.reset();
    return e;
  }

  auto agentRouter = std::make_shared<httpd::Router>();
  RegisterAgentDataRoutes(*agentRouter, web);
  agent_ = std::make_shared<httpd::HttpServer>(
      "agent data api", OurHandler(serving_, agentRouter),
      ServerOptionsFor(maxConns, kAgentDataMaxBody, idleTimeout_, OurAdmission(serving_, agentRouter)));
  if (util::Error e = agent_->ListenAndServe(agentDataAddress_)) {
    ui_->CloseListener();
    ui_->Tracker().Close();
    agent_->Tracker().Close();
    ui_.reset();
    agent_.reset();
    return e;
  }

  if (web_->debug) pprof_ = httpd::StartPprof();
  started_ = true;
  util::Logf("web: started");
  util::Logf("api: {}", apiEnable_ ? "enabled" : "disabled");
  return {};
}

void WebLayer::Stop() {
  if (!started_) return;
  started_ = false;
  StopServers({ui_.get(), agent_.get()}, *serving_, kInFlightWait);
  // The profiling listener ends with the servers, so no thread outlives the stop unaccounted.
  if (pprof_) {
    pprof_->CloseListener();
    pprof_.reset();
  }
  // The servers end with the web layer, which main keeps past the log's
  // close: what their limiters still count is written now.
  ui_->FlushLogs();
  agent_->FlushLogs();
  util::Logf("web: stopped successfully");
}

}  // namespace apis
