// sgfetch: cloud discovery; the fetcher thread fills AWS source groups from
// tagged EC2 instances.
//
// Fetcher is that thread as an object, on util::Periodic: a refresh of every
// AWS group one minute after its start, then one every ten minutes counted
// from the end of the first; in between, FetchOOB hands it one group to
// refresh at once (the web API and the REST API do, after they stored a new
// or changed AWS group). Refreshes run one at a time on that thread
// (refresh.h); a stop lets a refresh in progress finish first, and every
// EC2 query has a time limit, so neither a stop nor a FetchOOB waits long.
//
// korvane-server's main builds one Fetcher, starts and stops it; the web
// layer asks it for immediate refreshes (FetchOOB, through the function main
// gives the web layer).
// Start and Stop are called on the owner's thread, FetchOOB on any thread,
// also before Start and after Stop, when it returns at once and the group
// waits for the next refresh.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "dal/dal.h"
#include "sgfetch/refresh.h"
#include "util/clock.h"
#include "util/error.h"
#include "util/periodic.h"

namespace sgfetch {

struct Options {
  bool debug = false;
  dal::Queues storage;      // where the groups are read and stored
  std::string ec2Endpoint;  // EC2 endpoint, "{region}" for the region name; "" for kDefaultEc2Endpoint
  std::chrono::milliseconds timeLimit = kFetchTimeLimit;  // of each EC2 query
  std::shared_ptr<util::Clock> clock = util::SystemClock();
};

class Fetcher {
 public:
  static constexpr std::chrono::minutes kFirstFetch{1};
  static constexpr std::chrono::minutes kFetchInterval{10};

  explicit Fetcher(Options options);
  // Starts the thread and logs its start line.
  void Start();
  // Stops the thread, then logs the stop lines; nothing when it is not running.
  void Stop();
  // Hands name to the thread for an immediate refresh of that group; returns
  // true once the thread has taken it (it waits while a refresh runs), false
  // at once when the thread is not running. An empty name is logged as bad
  // input and handed to nobody.
  bool FetchOOB(const std::string& name);

 private:
  const refreshContext ctx_;
  util::Periodic thread_;
  bool running_ = false;  // between Start and Stop; the owner's thread only
};

}  // namespace sgfetch
