// The UDP intake of korvane-server as a whole: UdpServer, the object that
// korvane-server's main builds, starts and stops (the intake's threads,
// udp_intake.h, with their sink into storage), and that sink. The sink posts
// each well-formed sample on storage's bulk queue without waiting; a sample
// storage refuses is logged with the sender's address through the intake's
// per-sender limiter. UdpServer's Start and Stop run on its owner's thread
// (korvane-server's main thread); PostReportDatapoint on the UDP processing
// thread.
#pragma once

#include <memory>
#include <string>
#include <utility>

#include "apis/intake/udp_datagram.h"
#include "apis/intake/udp_intake.h"
#include "dal/dal.h"
#include "util/error.h"
#include "util/log_limiter.h"

namespace apis {

class UdpServer {
 public:
  // storage: where the samples go.
  explicit UdpServer(dal::Queues storage) : storage_(std::move(storage)) {}
  UdpServer(const UdpServer&) = delete;
  UdpServer& operator=(const UdpServer&) = delete;

  // Listens on address ("host:port") and starts the intake's threads; on
  // failure nothing is left running.
  util::Error Start(const std::string& address);
  // Stops the intake (udp_intake.h: the reader at once, the processing thread
  // after what is queued); nothing when it was not started.
  void Stop();

 private:
  const dal::Queues storage_;
  std::unique_ptr<UdpIntake> intake_;  // between Start and Stop
};

// Posts the sample of one datagram on storage's bulk queue without waiting;
// a storage failure is logged with the sender's address through failLog (per
// sender host), a refused post drops the sample silently.
void PostReportDatapoint(const dal::Queues& storage, const MetricDatagram& d, const std::string& from,
                         std::shared_ptr<util::log::RateLimiter> failLog);

}  // namespace apis
