// The retention cleaner: a thread that, 5 minutes after its start and then
// every 10 minutes (counted from the end of the first cleaning), reads every
// series id through the storage thread, queues the purge of samples older
// than the retention for the time-series worker and queues the purge of older
// alert history for the alert-history thread. It deletes nothing itself.
//
// DataDeleter is that thread as an object, on util::Periodic; tests give it a
// util::ManualClock and a cleaning function of their choice.
// Storage::StartDataDeleter / Storage::StopDataDeleter (dal.h) run one on the
// storage's clock, with deleteData on the storage's queues and time-series
// store as its cleaning. Start and Stop are called by one controlling thread
// (korvane-server's main thread); the cleaning runs on the cleaner thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

#include "util/clock.h"
#include "util/periodic.h"

namespace dal {

class Queues;
class SeriesStore;

class DataDeleter {
 public:
  static constexpr std::chrono::seconds kFirstDelay{300};
  static constexpr std::chrono::seconds kPeriod{600};

  // clean runs one cleaning; it is called on the cleaner thread.
  DataDeleter(std::uint64_t retentionDays, std::shared_ptr<util::Clock> clock, std::function<void()> clean);
  DataDeleter(const DataDeleter&) = delete;
  DataDeleter& operator=(const DataDeleter&) = delete;

  // Starts the cleaner thread and logs its start line.
  void Start();
  // Stops it: a running cleaning finishes first. Logs the stop lines.
  void Stop();

 private:
  const std::uint64_t retentionDays_;
  util::Periodic thread_;
};

// One cleaning with the given retention, on the calling thread: the series
// ids (waiting on storage's storage thread), the purge of their files in
// series, the alert-history purge (posted on storage's alert history queue).
void deleteData(const Queues& storage, SeriesStore& series, std::uint64_t retentionSecs);

}  // namespace dal
