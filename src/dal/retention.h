// The retention cleaner: a thread that, 5 minutes after its start and then
// every 10 minutes, reads every series id through the storage thread, queues
// the purge of samples older than the retention for the time-series worker
// and queues the purge of older alert history for the alert-history thread.
// It deletes nothing itself.
//
// dal::StartDataDeleter / dal::StopDataDeleter (dal.h) run one DataDeleter on
// real time; tests build their own with a DeleterClock of their making and a
// cleaning function of their choice. Start and Stop are called by one
// controlling thread (korvane-server's main thread); the cleaning runs on the
// cleaner thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <thread>

#include "util/queue.h"

namespace dal {

// What the cleaner waits with.
class DeleterClock {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  virtual ~DeleterClock() = default;
  virtual TimePoint Now() = 0;
  // Waits until `at` has come or a value arrives on stop; true when a stop value was taken.
  virtual bool WaitUntil(TimePoint at, util::BoundedQueue<int>& stop) = 0;
};

// Real time: waits on the stop signal with a deadline.
std::shared_ptr<DeleterClock> RealDeleterClock();

class DataDeleter {
 public:
  static constexpr std::chrono::seconds kFirstDelay{300};
  static constexpr std::chrono::seconds kPeriod{600};

  // clean runs one cleaning; it is called on the cleaner thread.
  DataDeleter(std::uint64_t retentionDays, std::shared_ptr<DeleterClock> clock, std::function<void()> clean);
  DataDeleter(const DataDeleter&) = delete;
  DataDeleter& operator=(const DataDeleter&) = delete;
  ~DataDeleter();

  // Starts the cleaner thread and logs its start line.
  void Start();
  // Stops it: a running cleaning finishes first. Logs the stop lines.
  void Stop();

 private:
  void run();

  const std::uint64_t retentionDays_;
  const std::shared_ptr<DeleterClock> clock_;
  const std::function<void()> clean_;
  util::BoundedQueue<int> stop_{0};
  util::BoundedQueue<int> done_{1};
  std::thread thread_;
};

// One cleaning with the given retention, on the calling thread: the series
// ids (waiting on the storage thread), the series purge, the alert-history purge.
void deleteData(std::uint64_t retentionSecs);

}  // namespace dal
