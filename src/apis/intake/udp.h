// The UDP intake of korvane-server as a whole: its start and stop (the main
// thread's, through apis/apis.h) and the sink that hands each well-formed
// sample to storage. The sink posts the sample on storage's bulk queue
// without waiting; a sample storage refuses is logged with the sender's
// address through the intake's per-sender limiter. StartUDP and StopUDP run
// on the main thread; PostReportDatapoint on the UDP processing thread.
#pragma once

#include <memory>
#include <string>

#include "apis/intake/udp_datagram.h"
#include "util/error.h"
#include "util/log_limiter.h"

namespace apis {

util::Error StartUDP(bool debug, const std::string& address);
void StopUDP();

// Posts the sample of one datagram on the storage bulk queue without waiting;
// a storage failure is logged with the sender's address through failLog (per
// sender host), a refused post drops the sample silently.
void PostReportDatapoint(const MetricDatagram& d, const std::string& from,
                         std::shared_ptr<util::log::RateLimiter> failLog);

}  // namespace apis
