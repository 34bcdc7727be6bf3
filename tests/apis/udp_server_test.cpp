// korvane-server's UDP intake seen from outside: dropped datagrams and the stop.
#include <gtest/gtest.h>

#include <cstring>

#include "server_fixture.h"

namespace apis {
namespace {

using namespace apis::testing;

// Builds a well-formed datagram: the marker 'C', then source and metric each prefixed by a
// one-byte length, then the timestamp and the double's bit pattern as 8 little-endian bytes each.
// For ("web1", "cpu") that is 1+1+4+1+3+8+8 = 26 bytes.
std::string datagram(const std::string& source, const std::string& metric, std::uint64_t ts, double v) {
  std::string out = "C" + std::string(1, static_cast<char>(source.size())) + source +
                    std::string(1, static_cast<char>(metric.size())) + metric;
  for (int i = 0; i < 8; ++i) out += static_cast<char>((ts >> (8 * i)) & 0xff);
  std::uint64_t bits;
  std::memcpy(&bits, &v, sizeof bits);
  for (int i = 0; i < 8; ++i) out += static_cast<char>((bits >> (8 * i)) & 0xff);
  return out;
}

class UdpServerTest : public ServerTree {};

TEST_F(UdpServerTest, BrokenDatagramsAreLoggedAndDropped) {
  writeConfig();
  start();
  const std::string good = datagram("web1", "cpu", 1700000000, 1.0);
  sendUdp("C");
  // Replacing only the first byte gives an unknown marker, while the rest stays well formed.
  sendUdp("\x44" + good.substr(1));
  // The literal is split so that \x14 stays one escape and does not absorb the hex digits a to e;
  // the header announces 20 bytes, but only 5 follow.
  sendUdp("C\x14" "abcde");
  // Cutting at 14 bytes leaves 4 of the timestamp's 8 bytes, since marker, lengths and names take
  // the first 10.
  sendUdp(good.substr(0, 14));
  // Waits for the line of the last datagram sent before scanning the log for all four.
  ASSERT_TRUE(waitForLog("error reading 8 bytes"));
  int seen = 0;
  for (const auto& l : logLines()) {
    if (l.rfind("udp: bad packet from 127.0.0.1:", 0) == 0 && l.ends_with(": can't read string header")) ++seen;
    if (l.rfind("udp: unknown marker (0x44) from 127.0.0.1:", 0) == 0) ++seen;
    if (l.rfind("udp: bad packet from 127.0.0.1:", 0) == 0 && l.ends_with(": error reading 20 bytes")) ++seen;
    if (l.rfind("udp: bad packet from 127.0.0.1:", 0) == 0 && l.ends_with(": error reading 8 bytes")) ++seen;
  }
  EXPECT_EQ(seen, 4) << log();
}

TEST_F(UdpServerTest, TermStopsTheIntakeAtOnce) {
  writeConfig();
  start();
  // stop() returns seconds; the "udp" prefix filter also keeps the "udp server:" line.
  double took = stop();
  EXPECT_LT(took, 3.0);
  std::vector<std::string> got;
  for (const auto& l : logLines()) {
    if (l.rfind("udp", 0) == 0) got.push_back(l);
  }
  EXPECT_EQ(got, (std::vector<std::string>{"udp: started, listening on 127.0.0.1:" + std::to_string(udpPort_),
                                           "udp: stopping UDP server", "udp server: stop requested, exiting",
                                           "udp: stopped successfully"}));
}

}  // namespace
}  // namespace apis
