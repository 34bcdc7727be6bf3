// Placeholder UDP intake: a reader thread on the agent-metrics socket.
// Datagram processing arrives with the intake.
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "apis/apis.h"
#include "util/log.h"
#include "util/net.h"

namespace apis {
namespace {

std::atomic<bool> g_stopping{false};
int g_fd = -1;
std::thread g_reader;

}  // namespace

util::Error StartUDP(bool debug, const std::string& address) {
  if (util::Error e = util::ResolveAddress(address, util::Proto::kUdp)) {
    util::Logf("udp: bad address \"{}\": {}", address, e);
    return e;
  }
  if (util::Error e = util::Listen(address, util::Proto::kUdp, &g_fd)) {
    util::Logf("udp: listen failed: {}", e);
    return e;
  }
  g_reader = std::thread([] {
    char buf[65536];
    while (!g_stopping.load()) {
      if (::recv(g_fd, buf, sizeof buf, 0) < 0 && errno != EINTR) break;
    }
  });
  util::Logf("udp: started, listening on {}", address);
  return {};
}

void StopUDP() {
  util::Logf("udp: stopping UDP server");
  g_stopping = true;
  ::shutdown(g_fd, SHUT_RDWR);  // wakes the blocked reader
  if (g_reader.joinable()) g_reader.join();
  ::close(g_fd);
  g_fd = -1;
  util::Logf("udp: stopped successfully");
}

}  // namespace apis
