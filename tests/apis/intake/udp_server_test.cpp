// korvane-server's UDP intake seen from outside: dropped datagrams and the stop.
#include <gtest/gtest.h>

#include <cstring>

#include "../../common/datagram.h"
#include "../../common/server_tree.h"
#include "../../httpd/http_client.h"

namespace apis {
namespace {

using namespace korvane_test;
using namespace httpd::testing;

using korvane_test::BuildDatagram;

using UdpServerTest = ServerTree;

// A datagram goes through the running server's UDP intake into storage and is read back through
// the web API's datapoints query.
TEST_F(UdpServerTest, DatagramIsStoredAndQueried) {
  writeConfig();
  start();
  // The five bytes after the value do not stop the datagram from being stored.
  sendUdp(BuildDatagram("web1", "cpu.user", 1700000000, 2.5) + "\x01\x02\x03\x04\x05");
  sendUdp(BuildDatagram("web1", "cpu.user", 1700000060, 0.0001));
  sendUdp(BuildDatagram("web1", "cpu.user", 1700000600, 100));
  const std::string q = "source=web1&metric=cpu.user&from=1699999990&to=1700001000&graphType=0&interval=0";
  // Storage writes asynchronously: asked until the last point shows.
  std::string body;
  WaitUntil([&] { return (body = Fetch(uiPort_, Get("/api/v1/datapoints?" + q)).body).find("1700000600") != std::string::npos; });
  // Points 60 seconds apart are joined. Across the 540-second gap before 1700000600, a null one
  // second after the earlier point and one before the later breaks the line. min and max, 0.0001
  // and 100, cover the stored values.
  EXPECT_EQ(body,
            "{\"data\":[[1700000000,2.5],[1700000060,0.0001],[1700000061,null],[1700000599,null],"
            "[1700000600,100]], \"min\":0.0001, \"max\":100}");
  // An unknown metric gives empty data and no min or max.
  EXPECT_EQ(Fetch(uiPort_, Get("/api/v1/datapoints?source=web1&metric=nothing&from=1&to=2&graphType=0&interval=0"))
                .body,
            "{\"data\":[]}");
  // Without to, the query is refused with a JSON error, and the log names the missing parameter.
  Reply bad = Fetch(uiPort_, Get("/api/v1/datapoints?source=web1&metric=cpu.user&from=1"));
  EXPECT_EQ(bad.body, "{\"error\":\"bad query params\"}");
  EXPECT_EQ(bad.headers["content-type"], "application/json");
  EXPECT_TRUE(hasLine("parseDatapointsQuery: param to not found"));
}

TEST_F(UdpServerTest, StorageRejectionIsLoggedWithTheSender) {
  writeConfig();
  start();
  // Storage refuses an empty source. The line saying so carries the sender's address, whose port
  // varies, so it is matched by prefix and suffix.
  sendUdp(BuildDatagram("", "cpu.user", 1700000000, 1));
  ASSERT_TRUE(waitForLog("db failed")) << log();
  bool found = false;
  for (const auto& l : logLines()) {
    found = found || (l.rfind("udp: src=127.0.0.1:", 0) == 0 && l.ends_with(" db failed: Bad input"));
  }
  EXPECT_TRUE(found) << log();
}

TEST_F(UdpServerTest, BrokenDatagramsAreLoggedAndDropped) {
  writeConfig();
  start();
  const std::string good = BuildDatagram("web1", "cpu", 1700000000, 1.0);
  sendUdp("C");
  sendUdp("\x44" + good.substr(1));
  // Nine bytes up to the metric, then four of the eight time bytes: this gives the same line as
  // the cut time below.
  sendUdp(std::string("C\x04web1\x03" "cpu", 9) + std::string(4, '\0'));
  sendUdp("C\x14" "abcde");
  sendUdp(good.substr(0, 14));
  // Two of the five have the same line: each is counted, all five awaited.
  auto seen = [&] {
    int n = 0;
    for (const auto& l : logLines()) {
      if (l.rfind("udp: bad packet from 127.0.0.1:", 0) == 0 && l.ends_with(": can't read string header")) ++n;
      if (l.rfind("udp: unknown marker (0x44) from 127.0.0.1:", 0) == 0) ++n;
      if (l.rfind("udp: bad packet from 127.0.0.1:", 0) == 0 && l.ends_with(": error reading 20 bytes")) ++n;
      if (l.rfind("udp: bad packet from 127.0.0.1:", 0) == 0 && l.ends_with(": error reading 8 bytes")) ++n;
    }
    return n;
  };
  // Waiting for at least five, then asking for exactly five, catches any extra line.
  EXPECT_TRUE(korvane_test::WaitUntil([&] { return seen() >= 5; })) << log();
  EXPECT_EQ(seen(), 5) << log();
  // Nothing of them was stored.
  EXPECT_EQ(Fetch(uiPort_, Get("/api/v1/datapoints?source=web1&metric=cpu&from=1&to=2000000000&graphType=0&interval=0"))
                .body,
            "{\"data\":[]}");
}

TEST_F(UdpServerTest, TermStopsTheIntakeAtOnce) {
  writeConfig();
  start();
  // The stop must be quick, and the intake's lines must be exactly these four, in this order.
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
