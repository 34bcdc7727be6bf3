// What apis::StartWeb keeps for the life of the process and what the request
// path of both servers shares: the values given at start (written before the
// servers start, only read afterwards), the shutting-down flag and the count
// of requests in progress (both atomic). Any connection thread may read it.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "apis/auth.h"
#include "apis/http_types.h"
#include "apis/router.h"
#include "models/mail_config_static.h"

namespace apis {

// Counts requests in progress; a stop waits for zero with a time limit.
class WaitGroup {
 public:
  void Add(int delta);
  // True when the count reached zero within limit.
  bool WaitTimeout(std::chrono::milliseconds limit);

 private:
  std::mutex mu_;
  long count_ = 0;  // guarded by mu_
  std::condition_variable zero_;
};

struct WebState {
  bool debug = false;
  AuthConfig auth;
  models::MailConfigStatic mail;
  std::string version;
  std::string buildTs;

  std::atomic<std::uint64_t> shuttingDown{0};
  WaitGroup inFlight;
};

// The process's one web state.
WebState& Web();

class HttpServer;

// The stop of the given servers (web UI first): close the listeners, set the
// shutting-down flag, close every open connection, then wait at most
// inFlightWait for the requests in progress. Main thread.
void StopServers(const std::vector<HttpServer*>& list, WebState& web, std::chrono::milliseconds inFlightWait);

// The root handler of a server: 503 while stopping, otherwise the router,
// counted as a request in progress.
Handler OurHandler(const Router* router);

}  // namespace apis
