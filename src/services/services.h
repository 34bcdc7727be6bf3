// services: the service scheduler that polls every configured service each
// minute through five workers.
//
// ServiceAgent is the scheduler thread as an object, on util::Periodic (one
// cycle every 60 seconds, the first 60 seconds after its start; a stop lets a
// cycle in progress finish first). The five workers take jobs from the job
// queue and live as long as the process. StartServiceAgent and
// StopServiceAgent run the process's one ServiceAgent for korvane-server; all
// are called by korvane-server's main thread (tests: the test's thread).
#pragma once

#include <functional>
#include <memory>

#include "util/clock.h"
#include "util/error.h"
#include "util/periodic.h"
#include "util/queue.h"

namespace services {

class ServiceAgent {
 public:
  static constexpr int kWorkers = 5;
  static constexpr std::size_t kJobQueueCapacity = 1000;
  static constexpr std::chrono::seconds kPassInterval{60};

  using Job = std::function<void()>;

  explicit ServiceAgent(bool debug, std::shared_ptr<util::Clock> clock = util::SystemClock());
  // Starts the workers and the scheduler thread; logs the start line.
  void Start();
  // Stops the scheduler thread (the workers go on); logs the stop lines.
  void Stop();

 private:
  void cycle();

  const bool debug_;
  util::Periodic scheduler_;
};

util::Error StartServiceAgent(bool debug);
void StopServiceAgent();

}  // namespace services
