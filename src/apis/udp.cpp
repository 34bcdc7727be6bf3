// Start and stop of the UDP metric intake.
#include <memory>

#include "apis/apis.h"
#include "apis/udp_intake.h"
#include "apis/wrappers.h"

namespace apis {
namespace {

// Written by StartUDP and StopUDP on the main thread only.
std::unique_ptr<UdpIntake> g_intake;
bool g_debug = false;

}  // namespace

util::Error StartUDP(bool debug, const std::string& address) {
  g_debug = debug;
  // One limiter for every line about one sender's datagrams, the storage
  // failures of its samples included.
  auto log = std::make_shared<util::log::RateLimiter>("udp");
  auto intake = std::make_unique<UdpIntake>(
      [log](const MetricDatagram& d, const std::string& from) { PostReportDatapoint(d, from, log); }, log);
  if (util::Error e = intake->Start(address)) return e;
  g_intake = std::move(intake);
  return {};
}

void StopUDP() {
  if (!g_intake) return;
  g_intake->Stop();
  g_intake.reset();
}

}  // namespace apis
