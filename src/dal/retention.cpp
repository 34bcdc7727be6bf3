#include "dal/retention.h"

#include "dal/alert_db.h"
#include "dal/dal.h"
#include "dal/main_db.h"
#include "dal/series_files.h"
#include "util/duration.h"
#include "util/log.h"

namespace dal {
namespace {

constexpr std::uint64_t kSecsPerDay = 86400;

class RealClock : public DeleterClock {
 public:
  TimePoint Now() override { return std::chrono::steady_clock::now(); }
  bool WaitUntil(TimePoint at, util::BoundedQueue<int>& stop) override {
    int v = 0;
    return stop.ReceiveUntil(at, &v) != util::RecvStatus::kTimeout;
  }
};

// The cleaner of korvane-server, between StartDataDeleter and StopDataDeleter.
std::unique_ptr<DataDeleter> g_deleter;

std::pair<std::vector<std::uint64_t>, util::Error> getAllSeriesIds() {
  return PostAndWait([](MainDB& db) { return db.GetAllSeriesIds(); });
}

}  // namespace

std::shared_ptr<DeleterClock> RealDeleterClock() { return std::make_shared<RealClock>(); }

DataDeleter::DataDeleter(std::uint64_t retentionDays, std::shared_ptr<DeleterClock> clock, std::function<void()> clean)
    : retentionDays_(retentionDays), clock_(std::move(clock)), clean_(std::move(clean)) {}

DataDeleter::~DataDeleter() {
  if (thread_.joinable()) Stop();
}

void DataDeleter::Start() {
  thread_ = std::thread([this] { run(); });
  util::Logf("datadeleter: started, retain={} days, will clean every {} after {}", retentionDays_,
             util::FormatDuration(kPeriod), util::FormatDuration(kFirstDelay));
}

void DataDeleter::Stop() {
  util::Logf("datadeleter: stop requested");
  stop_.Send(1);
  done_.Receive();
  if (thread_.joinable()) thread_.join();
  stop_.Close();
  done_.Close();
  util::Logf("datadeleter: stopped successfully");
}

void DataDeleter::run() {
  if (clock_->WaitUntil(clock_->Now() + kFirstDelay, stop_)) {
    done_.Send(1);
    return;
  }
  clean_();
  // The ticks lie on a grid counted from the end of the first cleaning. Ticks
  // that pass during a cleaning do not pile up: at most one is still due
  // afterwards, the others are dropped.
  DeleterClock::TimePoint next = clock_->Now() + kPeriod;
  for (;;) {
    if (clock_->WaitUntil(next, stop_)) break;
    clean_();
    const DeleterClock::TimePoint now = clock_->Now();
    next += kPeriod;
    while (next + kPeriod <= now) next += kPeriod;
  }
  done_.Send(1);
}

void deleteData(std::uint64_t retentionSecs) {
  auto [ids, err] = getAllSeriesIds();
  if (err) {
    util::Logf("datadeleter: error while querying list of series ids, this cycle fails");
    return;
  }
  if (!ids.empty()) {
    if (Purge(ids, retentionSecs)) {
      util::Logf("datadeleter: error trying to purge time series data, this cycle fails");
      return;
    }
  }
  PostToAlert([retentionSecs] { AlertHandle().Purge(retentionSecs); });
}

util::Error StartDataDeleter(bool debug, std::uint64_t retentionDays) {
  const std::uint64_t secs = retentionDays * kSecsPerDay;
  g_deleter = std::make_unique<DataDeleter>(retentionDays, RealDeleterClock(), [secs] { deleteData(secs); });
  g_deleter->Start();
  return {};
}

void StopDataDeleter() {
  if (!g_deleter) return;
  g_deleter->Stop();
  g_deleter.reset();
}

}  // namespace dal
