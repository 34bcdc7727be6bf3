// Parsers of the host collectors against fixture files.
#include <gtest/gtest.h>

#include "agent/collect_disk.h"
#include "agent/collect_fs.h"
#include "agent/collect_memory.h"
#include "agent/collect_net.h"
#include "agent/collect_os.h"
#include "agent/collect_temp.h"
#include "agent/settings.h"
#include "fake_sink.h"
#include "util/log.h"

namespace {

using agent_test::FakeSink;
using agent_test::Fixture;
using Strings = std::vector<std::string>;

const agent::TimePoint kAt{std::chrono::seconds(1700000000)};

// Each test gets a fresh FakeSink and a log capture, so assertions on logs().back() see only
// messages from that test.
class CollectorTest : public ::testing::Test {
 protected:
  // StartCapture and StopCapture pair up across SetUp and TearDown; a test that restarts capture,
  // as ThermalZones does, starts with an empty buffer.
  void SetUp() override { util::log::StartCapture(); }
  void TearDown() override { util::log::StopCapture(); }
  std::vector<std::string> logs() { return util::log::Captured(); }
  FakeSink sink;
};

// Used memory is MemTotal minus MemFree, Buffers and Cached, and kB values are scaled by 1024; the
// swap out-parameter reports whether a swap sample was sent.
TEST_F(CollectorTest, MeminfoSendsBytesAndSetsSwap) {
  bool swap = false;
  agent::ProcessMeminfo(Fixture("meminfo"), kAt, sink, &swap);
  EXPECT_EQ(sink.Names(), (Strings{"sys.mem.used", "sys.mem.free", "sys.mem.buffers", "sys.mem.cached",
                                   "sys.mem.swap.used"}));
  auto v = sink.Values();
  // Worked value: 8000000 − 2000000 − 100000 − 1000000 = 4900000 kB, so 4900000 × 1024 bytes.
  EXPECT_EQ(v["sys.mem.used"], (8000000.0 - 2000000 - 100000 - 1000000) * 1024);
  EXPECT_EQ(v["sys.mem.free"], 2000000.0 * 1024);
  EXPECT_EQ(v["sys.mem.swap.used"], 600000.0 * 1024);
  EXPECT_TRUE(swap);
  EXPECT_EQ(sink.Samples()[0].at, 1700000000);
}

// Missing lines drop their samples rather than failing. With no Buffers or Cached lines, used is
// 10 − 4 = 6 kB = 6144. Unknown keys such as HugePages_Total are ignored. Without MemFree, used is
// the whole total. With no MemTotal, used is 0. A value that can't be parsed counts as 0, so used
// is 0 − 1 kB = −1024.
TEST_F(CollectorTest, MeminfoEdgeCases) {
  struct Case {
    const char* name;
    const char* text;
    bool swap_before;
    Strings want_names;
    double want_used;
    bool want_swap;
  } cases[] = {
      {"no buffers or cached", "MemTotal: 10 kB\nMemFree: 4 kB\n", true, {"sys.mem.used", "sys.mem.free"}, 6 * 1024.0,
       true},
      {"two fields ignored", "MemTotal: 2 kB\nHugePages_Total: 5\n", false, {"sys.mem.used"}, 2048, false},
      {"swap both zero", "MemTotal: 2 kB\nSwapTotal: 0 kB\nSwapFree: 0 kB\n", true, {"sys.mem.used"}, 2048, false},
      {"swap all free", "SwapTotal: 1000 kB\nSwapFree: 1000 kB\n", false, {"sys.mem.used", "sys.mem.swap.used"}, 0,
       true},
      {"bad value", "MemTotal: x kB\nMemFree: 1 kB\n", false, {"sys.mem.used", "sys.mem.free"}, -1024, false},
  };
  // Each case starts the swap flag at swap_before. That shows the flag is left alone when there
  // are no swap lines (case one stays true), cleared when swap totals zero, and set when swap
  // lines are present.
  for (const auto& c : cases) {
    FakeSink s;
    bool swap = c.swap_before;
    agent::ProcessMeminfo(c.text, kAt, s, &swap);
    EXPECT_EQ(s.Names(), c.want_names) << c.name;
    EXPECT_EQ(s.Values()["sys.mem.used"], c.want_used) << c.name;
    EXPECT_EQ(swap, c.want_swap) << c.name;
  }
  // Only the bad-value case should log a parse error, and it runs last, so its message is the
  // final captured line.
  EXPECT_EQ(logs().back(), "error parsing value [x]: parsing \"x\": invalid syntax");
}

// Only five-field lines are accepted, and a single sys.os.loadavg sample comes from the first
// field. A sixth field or an unparseable first field sends nothing and logs a distinct message.
TEST_F(CollectorTest, LoadavgNeedsExactlyFiveFields) {
  agent::ProcessLoadavg(Fixture("loadavg"), kAt, sink);
  EXPECT_EQ(sink.Values(), (std::map<std::string, double>{{"sys.os.loadavg", 0.5}}));
  FakeSink six;
  agent::ProcessLoadavg("0.5 0.4 0.3 1/200 12345 9\n", kAt, six);
  EXPECT_TRUE(six.Samples().empty());
  EXPECT_EQ(logs().back(), "error parsing /proc/loadavg");
  // Reuses the six sink to show that a bad number also sends no sample at all.
  agent::ProcessLoadavg("x 0.4 0.3 1/200 12345\n", kAt, six);
  EXPECT_TRUE(six.Samples().empty());
  EXPECT_EQ(logs().back(), "error converting [x] to float64: parsing \"x\": invalid syntax");
}

// Only the aggregate "cpu" line is read. The third argument multiplies each tick count, so with
// 0.01 a count of 100 becomes 1.
TEST_F(CollectorTest, StatSendsCumulativeCpuSecondsOfTheTotalLine) {
  agent::ProcessStat(Fixture("stat"), kAt, 0.01, sink);
  EXPECT_EQ(sink.Names(),
            (Strings{"sys.cpu.user", "sys.cpu.sys", "sys.cpu.idle", "sys.cpu.iowait", "sys.cpu.steal", "sys.cpu.other"}));
  auto v = sink.Values();
  EXPECT_DOUBLE_EQ(v["sys.cpu.user"], 1);
  EXPECT_DOUBLE_EQ(v["sys.cpu.sys"], 3);
  EXPECT_DOUBLE_EQ(v["sys.cpu.idle"], 40);
  EXPECT_DOUBLE_EQ(v["sys.cpu.iowait"], 0.5);
  EXPECT_DOUBLE_EQ(v["sys.cpu.steal"], 0.08);
  EXPECT_DOUBLE_EQ(v["sys.cpu.other"], 0.33);
}

// How many samples are sent depends on the field count. "cpu 1 2" gives only user. Four numbers
// add sys and idle, and five add iowait. Seven are still not enough for steal and other, which
// need all eight. Per-CPU lines such as cpu0 are skipped. A bad user field drops only the user
// sample, while a bad nice field counts as zero.
TEST_F(CollectorTest, StatShortAndBadLines) {
  struct Case {
    const char* name;
    const char* text;
    Strings want;
  } cases[] = {
      {"five fields", "cpu 1 2 3 4\n", {"sys.cpu.user", "sys.cpu.sys", "sys.cpu.idle"}},
      {"six fields", "cpu 1 2 3 4 5\n", {"sys.cpu.user", "sys.cpu.sys", "sys.cpu.idle", "sys.cpu.iowait"}},
      {"seven fields", "cpu 1 2 3 4 5 6 7\n", {"sys.cpu.user", "sys.cpu.sys", "sys.cpu.idle", "sys.cpu.iowait"}},
      {"three fields", "cpu 1 2\n", {"sys.cpu.user"}},
      {"per cpu only", "cpu0 1 2 3 4 5 6 7 8\n", {}},
      {"bad nice counts zero", "cpu 1 x 3 4 5 6 7 8\n",
       {"sys.cpu.user", "sys.cpu.sys", "sys.cpu.idle", "sys.cpu.iowait", "sys.cpu.steal", "sys.cpu.other"}},
      {"bad user", "cpu x 2 3 4\n", {"sys.cpu.sys", "sys.cpu.idle"}},
  };
  for (const auto& c : cases) {
    FakeSink s;
    // Scale 1 keeps the raw counts, so the sums below can be checked by hand.
    agent::ProcessStat(c.text, kAt, 1, s);
    EXPECT_EQ(s.Names(), c.want) << c.name;
  }
  FakeSink s;
  agent::ProcessStat("cpu 1 x 3 4 5 6 7 8\n", kAt, 1, s);
  // Here other is nice + irq + softirq, taking the fields in the usual /proc/stat order: with nice
  // parsed as 0, that is 0 + 6 + 7 = 13.
  EXPECT_EQ(s.Values()["sys.cpu.other"], 13);
  EXPECT_EQ(logs().back(), "error converting cpu field [x] to int: parsing \"x\": invalid syntax");
}

// The state letter is read after the last ')', so blanks or parentheses in the command name can't
// shift it. For example, "4 (a) b) c) D" reads D. R maps to 0, S to 1, D to 2, Z to 3, and T and W
// to 4. Other letters, empty text, or a missing ')' give −1.
TEST(ProcState, CommandNamesWithBlanksAndParentheses) {
  struct Case {
    const char* text;
    int want;
  } cases[] = {
      {"1 (systemd) S 0 1 1", 1},
      {"2 (kworker/0:0H) I 2 0 0", -1},
      {"3 (my prog) R 1 3 3", 0},
      {"4 (a) b) c) D 1 4 4", 2},
      {"5 (x (y) z) Z 1", 3},
      {"6 (stopped) T 1", 4},
      {"7 (paging) W 1", 4},
      {"8 (traced) t 1", -1},
      {"9 (dead) X 1", -1},
      {"", -1},
      {"10 (noend", -1},
  };
  for (const auto& c : cases) EXPECT_EQ(agent::ProcStateIndex(c.text), c.want) << c.text;
}

// Counts the real process table into five slots indexed like ProcStateIndex, and returns true on
// success.
TEST(ProcState, CountsTheLiveProcessTable) {
  std::array<int, 5> counts{};
  ASSERT_TRUE(agent::CountProcesses("/proc", &counts));
  // This test itself runs (state R) or sleeps (S).
  EXPECT_GE(counts[0] + counts[1], 1);
  // This test runs without the fixture, so capture is started and stopped by hand around the
  // failing call.
  util::log::StartCapture();
  EXPECT_FALSE(agent::CountProcesses("/nonexistent-dir", &counts));
  EXPECT_EQ(util::log::Captured().back(),
            "error listing dir /nonexistent-dir: open /nonexistent-dir: no such file or directory");
  util::log::StopCapture();
}

// Whole disks that match the default whitelist are sampled, and their names are collected in
// disks. Each disk sends four samples, so three disks give 12 names. Sector counts are multiplied
// by 512, so 10 read sectors give 5120 bytes.
TEST_F(CollectorTest, DiskstatsWithFourteenFields) {
  std::set<std::string> disks;
  agent::ProcessDiskstats(Fixture("diskstats_14"), kAt, std::regex(agent::kDefaultDiskWhitelist), sink, &disks);
  EXPECT_EQ(disks, (std::set<std::string>{"sda", "mmcblk0", "xvda1"}));
  auto v = sink.Values();
  EXPECT_EQ(v["sys.disk.ops.read:sda"], 100);
  EXPECT_EQ(v["sys.disk.bytes.read:sda"], 10 * 512);
  EXPECT_EQ(v["sys.disk.ops.write:sda"], 200);
  EXPECT_EQ(v["sys.disk.bytes.write:sda"], 20 * 512);
  EXPECT_EQ(sink.Names()[0], "sys.disk.ops.read:sda");
  EXPECT_EQ(sink.Names().size(), 12u);
}

TEST_F(CollectorTest, DiskstatsOfNewerKernelsAreRead) {
  std::set<std::string> disks;
  agent::ProcessDiskstats(Fixture("diskstats_20"), kAt, std::regex(agent::kDefaultDiskWhitelist), sink, &disks);
  // 20 and 22 fields are read; the 13-field line and the partition are not.
  EXPECT_EQ(disks, (std::set<std::string>{"sda", "sdc"}));
  // 7 written sectors × 512 = 3584 bytes.
  EXPECT_EQ(sink.Values()["sys.disk.bytes.write:sdc"], 7 * 512);
}

// The default pattern tells whole disks from partitions by name: sda1 and mmcblk0p1 fail while
// xvda1 and mmcblk0 pass, and dm, md, loop and nvme devices fail. A user pattern such as "nvme"
// accepts partitions too.
TEST(DiskSelection, WhitelistAndTrailingDigits) {
  const std::regex def(agent::kDefaultDiskWhitelist);
  const std::regex nvme("nvme");
  struct Case {
    const char* name;
    const std::regex* re;
    bool want;
  } cases[] = {{"sda", &def, true},      {"sda1", &def, false},      {"mmcblk0", &def, true},
               {"xvda1", &def, true},    {"mmcblk0p1", &def, false}, {"nvme0n1", &def, false},
               {"dm-0", &def, false},    {"md0", &def, false},       {"loop0", &def, false},
               {"nvme0n1", &nvme, true}, {"nvme0n1p1", &nvme, true}, {"7", &def, true}};
  for (const auto& c : cases) EXPECT_EQ(agent::IsSampledDisk(c.name, *c.re), c.want) << c.name;
}

// Mount points come back in mtab order with duplicates kept, so "/" appears twice, and escaped
// blanks are decoded. The optional regex removes matching mount points, so "^/boot" drops both
// /boot and /boot/efi.
TEST(Mtab, LocalAndNetworkFileSystemsWithDecodedBlanks) {
  auto mounts = agent::GoodFilesystems(Fixture("mtab"), std::nullopt);
  EXPECT_EQ(mounts, (Strings{"/", "/boot", "/boot/efi", "/media/my disk", "/mnt/nfs", "/"}));
  auto filtered = agent::GoodFilesystems(Fixture("mtab"), std::regex("^/boot"));
  EXPECT_EQ(filtered, (Strings{"/", "/media/my disk", "/mnt/nfs", "/"}));
}

TEST(FsFigures, SpaceAndInodes) {
  // With block size 4096: used = (1000 − 400) × 4096 = 2457600, reserved = (400 − 350) × 4096 =
  // 204800, and free = 350 × 4096 = 1433600. Inodes used = 100 − 30 = 70.
  auto f = agent::ComputeFsFigures({4096, 1000, 400, 350, 100, 30});
  EXPECT_EQ(f.used, 2457600u);
  EXPECT_EQ(f.reserved, 204800u);
  EXPECT_EQ(f.free, 1433600u);
  EXPECT_EQ(f.inodes_used, 70u);
  EXPECT_EQ(f.inodes_free, 30u);
  // More available than free blocks: reserved stays 0 instead of wrapping.
  auto odd = agent::ComputeFsFigures({4096, 1000, 300, 350, 10, 20});
  EXPECT_EQ(odd.reserved, 0u);
  // Free inodes (20) exceed the total (10), so the used count is clamped to 0 as well.
  EXPECT_EQ(odd.inodes_used, 0u);
}

TEST_F(CollectorTest, FsFiguresAreSentPerMountPoint) {
  // The mount point is appended after ':' unchanged, blank included, in the order used, reserved,
  // free, inodes used, inodes free.
  agent::ReportFsFigures("/media/my disk", {1, 2, 3, 4, 5}, kAt, sink);
  EXPECT_EQ(sink.Names(), (Strings{"sys.fs.bytes.used:/media/my disk", "sys.fs.bytes.reserved:/media/my disk",
                                   "sys.fs.bytes.free:/media/my disk", "sys.fs.inodes.used:/media/my disk",
                                   "sys.fs.inodes.free:/media/my disk"}));
}

// With no filter, every interface including lo is sampled and collected in ifaces, and each
// interface sends eight counters.
TEST_F(CollectorTest, NetDevCountersPerInterface) {
  std::set<std::string> ifaces;
  agent::ProcessNetDev(Fixture("net_dev"), kAt, std::nullopt, sink, &ifaces);
  EXPECT_EQ(ifaces, (std::set<std::string>{"lo", "eth0", "eth1", "docker0"}));
  auto v = sink.Values();
  EXPECT_EQ(v["sys.net.rx.bytes:eth0"], 1000);
  EXPECT_EQ(v["sys.net.rx.packets:eth0"], 10);
  EXPECT_EQ(v["sys.net.rx.errors:eth0"], 1);
  EXPECT_EQ(v["sys.net.rx.drops:eth0"], 2);
  EXPECT_EQ(v["sys.net.tx.bytes:eth0"], 2000);
  EXPECT_EQ(v["sys.net.tx.packets:eth0"], 20);
  EXPECT_EQ(v["sys.net.tx.errors:eth0"], 3);
  EXPECT_EQ(v["sys.net.tx.drops:eth0"], 4);
  // One bad field costs only its own sample.
  EXPECT_EQ(v.count("sys.net.rx.packets:docker0"), 0u);
  EXPECT_EQ(v["sys.net.tx.bytes:docker0"], 8);
  EXPECT_EQ(logs().back(), "error converting [x] to int: parsing \"x\": invalid syntax");
}

TEST_F(CollectorTest, NetDevFilter) {
  std::set<std::string> ifaces;
  // A filter keeps only matching interfaces, both for samples and in the collected set.
  agent::ProcessNetDev(Fixture("net_dev"), kAt, std::regex("^eth"), sink, &ifaces);
  EXPECT_EQ(ifaces, (std::set<std::string>{"eth0", "eth1"}));
  FakeSink none;
  std::set<std::string> empty;
  // A filter that matches nothing sends no samples and logs a warning that points at the config
  // key.
  agent::ProcessNetDev(Fixture("net_dev"), kAt, std::regex("^wlan"), none, &empty);
  EXPECT_TRUE(none.Samples().empty());
  EXPECT_EQ(logs().back(), "warning: regex didn't select any network interfaces, check filter.interfaces in agent.cfg");
}

// Hex state codes are grouped into four counters. The unknown state 12 and the unparseable ZZ are
// logged and not counted. The path argument appears only in those messages.
TEST_F(CollectorTest, TcpStatesAreGrouped) {
  auto c = agent::CountTcpStates(Fixture("tcp"), "/proc/net/tcp");
  EXPECT_EQ(c.listening, 1);    // 0A
  EXPECT_EQ(c.established, 2);  // 01
  EXPECT_EQ(c.starting, 2);     // 02, 03
  EXPECT_EQ(c.ending, 7);       // 04-09, 0B
  // Two separate messages are expected, so the whole captured log is searched instead of only its
  // last line.
  auto l = logs();
  EXPECT_NE(std::find(l.begin(), l.end(), "bad tcp state 12 in /proc/net/tcp"), l.end());
  EXPECT_NE(std::find(l.begin(), l.end(), "error parsing line in /proc/net/tcp: parsing \"ZZ\": invalid syntax"), l.end());
}

// KORVANE_TEST_DATA is the fixture directory given at build time. zone1 holds "hot", so it is
// logged and skipped while the other zones are still reported.
TEST_F(CollectorTest, ThermalZones) {
  std::set<std::string> zones;
  agent::ReportTemperatures(std::string(KORVANE_TEST_DATA) + "/thermal", false, sink, &zones);
  EXPECT_EQ(zones, (std::set<std::string>{"zone0", "zone2"}));
  EXPECT_EQ(sink.Values(), (std::map<std::string, double>{{"sys.hw.temp:zone0", 45}, {"sys.hw.temp:zone2", 45.5}}));
  auto l = logs();
  EXPECT_NE(std::find(l.begin(), l.end(), "bad temperature value [hot] in thermal_zone1/temp"), l.end());

  FakeSink none;
  util::log::StartCapture();
  // With the flag false, a missing thermal directory is silent. With true, it logs exactly one
  // line. Neither sends samples.
  agent::ReportTemperatures("/nonexistent-thermal", false, none, &zones);
  EXPECT_TRUE(util::log::Captured().empty());
  agent::ReportTemperatures("/nonexistent-thermal", true, none, &zones);
  EXPECT_EQ(util::log::Captured().size(), 1u);
  EXPECT_TRUE(none.Samples().empty());
}

}  // namespace
