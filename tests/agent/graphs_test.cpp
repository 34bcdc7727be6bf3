// Graph list and dashboard signature of a host.
#include "agent/graphs.h"

#include <gtest/gtest.h>

#include <algorithm>


namespace {

using Strings = std::vector<std::string>;

// Graph names in the order the report holds them.
Strings titles(const models::AgentReport& r) {
  Strings t;
  for (const auto& g : r.Graphs) t.push_back(g.Name);
  return t;
}

// Mounts and interfaces are given out of order so the tests can show the report sorts them.
agent::ObjectSets plainHost() {
  agent::ObjectSets s;
  s.disks = {"sda"};
  s.mounts = {"/boot", "/"};
  s.interfaces = {"lo", "eth0"};
  return s;
}

// Fixed graphs come first. Then each disk gets IOPS and throughput, each sorted mount gets usage
// and inodes, TCP follows, and then each sorted interface gets three network graphs. Every metric
// carries the host as its source, with zero type fields and no thresholds.
TEST(Graphs, PlainHostInDashboardOrder) {
  auto r = agent::BuildGraphsReport("web-1", plainHost(), {});
  EXPECT_EQ(r.Source, "web-1");
  EXPECT_EQ(titles(r), (Strings{"Load Average", "CPU Usage", "Memory Usage", "Processes", "Disk IOPS - /dev/sda",
                                "Disk Throughput - /dev/sda", "Filesystem Usage - /", "Filesystem Inodes - /",
                                "Filesystem Usage - /boot", "Filesystem Inodes - /boot", "TCP Connections",
                                "Network Bandwidth - eth0", "Network Packets - eth0", "Network Errors - eth0",
                                "Network Bandwidth - lo", "Network Packets - lo", "Network Errors - lo"}));
  for (const auto& g : r.Graphs) {
    EXPECT_TRUE(g.IsValid(false)) << g.Name;
    EXPECT_EQ(g.Id, 0u);
    EXPECT_EQ(g.DashId, 0u);
    for (const auto& m : g.Metrics) {
      EXPECT_EQ(m.Source, "web-1");
      EXPECT_EQ(m.SourceType, 0u);
      EXPECT_EQ(m.CombineType, 0u);
      EXPECT_TRUE(m.Thresholds.empty());
    }
  }
  EXPECT_TRUE(r.IsValid(false));
}

// Graph and plot type, interval, NoNeg and metric order for a sample of graphs. Rate-style graphs
// such as CPU, disk and network traffic set NoNeg.
TEST(Graphs, BuildersSettingsAndNoNeg) {
  auto r = agent::BuildGraphsReport("h", plainHost(), {});
  struct Want {
    const char* title;
    std::uint64_t gtype, interval, ptype;
    bool noneg;
    Strings metrics;
  } wants[] = {
      {"Load Average", 0, 0, 0, false, {"sys.os.loadavg"}},
      {"CPU Usage", 1, 1, 1, true,
       {"sys.cpu.user", "sys.cpu.sys", "sys.cpu.iowait", "sys.cpu.steal", "sys.cpu.other", "sys.cpu.idle"}},
      {"Memory Usage", 0, 0, 1, false, {"sys.mem.used", "sys.mem.free", "sys.mem.buffers", "sys.mem.cached"}},
      {"Disk IOPS - /dev/sda", 1, 1, 0, true, {"sys.disk.ops.read:sda", "sys.disk.ops.write:sda"}},
      {"Disk Throughput - /dev/sda", 1, 1, 0, true, {"sys.disk.bytes.read:sda", "sys.disk.bytes.write:sda"}},
      {"Filesystem Usage - /", 0, 0, 1, false,
       {"sys.fs.bytes.used:/", "sys.fs.bytes.reserved:/", "sys.fs.bytes.free:/"}},
      {"TCP Connections", 0, 0, 1, false,
       {"sys.net.tcp.listening", "sys.net.tcp.starting", "sys.net.tcp.established", "sys.net.tcp.ending"}},
      {"Network Bandwidth - eth0", 1, 1, 1, true, {"sys.net.rx.bytes:eth0", "sys.net.tx.bytes:eth0"}},
      {"Network Errors - eth0", 1, 1, 0, true,
       {"sys.net.rx.errors:eth0", "sys.net.rx.drops:eth0", "sys.net.tx.errors:eth0", "sys.net.tx.drops:eth0"}},
  };
  for (const auto& w : wants) {
    auto it = std::find_if(r.Graphs.begin(), r.Graphs.end(), [&](const auto& g) { return g.Name == w.title; });
    ASSERT_NE(it, r.Graphs.end()) << w.title;
    EXPECT_EQ(it->GraphType, w.gtype) << w.title;
    EXPECT_EQ(it->Interval, w.interval) << w.title;
    EXPECT_EQ(it->PlotType, w.ptype) << w.title;
    EXPECT_EQ(it->NoNeg, w.noneg) << w.title;
    Strings metrics;
    for (const auto& m : it->Metrics) metrics.push_back(m.Metric);
    EXPECT_EQ(metrics, w.metrics) << w.title;
  }
}

// Zones are sorted inside one temperature graph placed after CPU. Swap usage appears only with
// swap set, after TCP. Access-log groups are sorted (api before web), with four HTTP graphs each.
TEST(Graphs, ZonesSwapAndAccessLogGroups) {
  agent::ObjectSets s;
  s.zones = {"zone1", "zone0"};
  s.swap = true;
  auto r = agent::BuildGraphsReport("h", s, {"web", "api"});
  EXPECT_EQ(titles(r),
            (Strings{"Load Average", "CPU Usage", "System Temperatures", "Memory Usage", "Processes",
                     "TCP Connections", "Swap Usage", "HTTP Response Code (api)", "HTTP Requests Per Second (api)",
                     "HTTP Unique Visitors Per Second (api)", "HTTP Sent Per Second (api)",
                     "HTTP Response Code (web)", "HTTP Requests Per Second (web)",
                     "HTTP Unique Visitors Per Second (web)", "HTTP Sent Per Second (web)"}));
  // Index 2 is the temperature graph, because zones sort zone0 before zone1.
  EXPECT_EQ(r.Graphs[2].Metrics[0].Metric, "sys.hw.temp:zone0");
  EXPECT_EQ(r.Graphs[2].Metrics[1].Metric, "sys.hw.temp:zone1");
  // Index 7 is the response-code graph for api, holding five metrics ending with 5xx.
  EXPECT_EQ(r.Graphs[7].Metrics.size(), 5u);
  EXPECT_EQ(r.Graphs[7].Metrics[4].Metric, "httpd.response.5xx:api");
  EXPECT_EQ(r.Graphs[8].Metrics[0].Metric, "httpd.requests.persec:api");
  EXPECT_EQ(r.Graphs[10].Metrics[0].Metric, "httpd.sentbytes.persec:api");
}

// Names found on the host may be long or hold angle brackets; every graph
// still passes the server's check, so the report is not refused.
TEST(Graphs, LongAndOddObjectNamesStillGiveValidGraphs) {
  const std::string longName(80, 'x');
  agent::ObjectSets s;
  s.disks = {"nvme0n1p" + longName};
  s.mounts = {"/srv/" + longName, "/mnt/<backup>"};
  s.interfaces = {"veth" + longName};
  s.zones = {longName};
  auto r = agent::BuildGraphsReport("h", s, {"group-" + longName});
  for (const auto& g : r.Graphs) EXPECT_TRUE(g.IsValid(false)) << g.Name;
  EXPECT_TRUE(r.IsValid(false));
  const Strings t = titles(r);
  // Angle brackets in a mount point are shown as single guillemets.
  EXPECT_NE(std::find(t.begin(), t.end(), "Filesystem Usage - /mnt/\u2039backup\u203A"), t.end());
  // The title is 63 characters ("Filesystem Usage - /srv/" plus 39 x) followed by an ellipsis.
  EXPECT_NE(std::find(t.begin(), t.end(), "Filesystem Usage - /srv/" + std::string(39, 'x') + "\u2026"), t.end());
}

// Disks, then sorted mounts, interfaces and zones, then sorted access-log groups, joined with '#'.
// An empty group still adds a separator, giving "##", and empty sets give "".
TEST(Signature, ObjectsInFixedOrderJoinedWithHash) {
  EXPECT_EQ(agent::DashSignature(plainHost(), {}), "sda#/#/boot#eth0#lo");
  EXPECT_EQ(agent::DashSignature(plainHost(), {"web"}), "sda#/#/boot#eth0#lo#web");
  agent::ObjectSets s;
  EXPECT_EQ(agent::DashSignature(s, {}), "");
  s.zones = {"zone1", "zone0"};
  EXPECT_EQ(agent::DashSignature(s, {"b", ""}), "zone0#zone1##b");
  s.swap = true;  // not part of the signature
  EXPECT_EQ(agent::DashSignature(s, {}), "zone0#zone1");
}

}  // namespace
