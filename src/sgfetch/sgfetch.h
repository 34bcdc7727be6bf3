// sgfetch: cloud discovery; the fetcher thread fills AWS source groups from
// tagged EC2 instances.
//
// Fetcher is that thread as an object, on util::Periodic: the first refresh
// one minute after its start, then one every ten minutes counted from the end
// of the first; a stop lets a refresh in progress finish first. Start and
// Stop run the process's one Fetcher for korvane-server; all are called by
// korvane-server's main thread (tests: the test's thread).
#pragma once

#include <memory>

#include "util/clock.h"
#include "util/error.h"
#include "util/periodic.h"

namespace sgfetch {

class Fetcher {
 public:
  static constexpr std::chrono::minutes kFirstFetch{1};
  static constexpr std::chrono::minutes kFetchInterval{10};

  explicit Fetcher(bool debug, std::shared_ptr<util::Clock> clock = util::SystemClock());
  // Starts the thread and logs its start line.
  void Start();
  // Stops the thread, then logs the stop lines.
  void Stop();

 private:
  void fetchAll();

  const bool debug_;
  util::Periodic thread_;
};

util::Error Start(bool debug);
void Stop();

}  // namespace sgfetch
