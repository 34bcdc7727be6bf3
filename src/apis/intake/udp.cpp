// korvane-server's UDP intake object, and its sink into storage.
#include "apis/intake/udp.h"

#include <cstdint>
#include <memory>

#include "apis/intake/udp_intake.h"
#include "dal/dal.h"
#include "dal/errors.h"
#include "dal/intake_batch.h"

namespace apis {

util::Error UdpServer::Start(const std::string& address) {
  // One limiter for every line about one sender's datagrams, the storage
  // failures of its samples included.
  auto log = std::make_shared<util::log::RateLimiter>("udp");
  auto intake = std::make_unique<UdpIntake>(
      [storage = storage_, log](const MetricDatagram& d, const std::string& from) {
        PostReportDatapoint(storage, d, from, log);
      },
      log);
  if (util::Error e = intake->Start(address)) return e;
  intake_ = std::move(intake);
  return {};
}

void UdpServer::Stop() {
  if (!intake_) return;
  intake_->Stop();
  intake_.reset();
}

void PostReportDatapoint(const dal::Queues& storage, const MetricDatagram& d, const std::string& from,
                         std::shared_ptr<util::log::RateLimiter> failLog) {
  // A sample intake refuses (no source or metric name, a time from
  // 2^63 on) is refused here, so that a flood of them writes the sender's few
  // lines a second, not one storage line each.
  if (d.source.empty() || d.metric.empty() || d.timestamp > static_cast<std::uint64_t>(INT64_MAX)) {
    failLog->Printf(SenderKey(from), "udp: src={} db failed: {}", from, dal::ErrBadInput);
    return;
  }
  // A refused post (storage stopping) drops the sample without a log line.
  (void)storage.PostToBulk([d, from, failLog = std::move(failLog)](dal::IntakeBatch& batch) {
    if (util::Error e = batch.ReportDatapoint(d.source, 0, d.metric, d.timestamp, d.value, false)) {
      failLog->Printf(SenderKey(from), "udp: src={} db failed: {}", from, e);
    }
  });
}

}  // namespace apis
