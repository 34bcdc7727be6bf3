/*
 * Checks ParseDatagram and DatagramFaultLine on datagrams from BuildDatagram. The cases imply the
 * layout: a marker byte 'C', a length byte and the source, a length byte and the metric, then 8
 * bytes of time and 8 of value. Well-formed input must fill every field. Broken input must give a
 * fault whose line names the sender. A fuzz over prefixes and random mutations checks that a parse
 * never takes more bytes than it was given.
 */
#include "apis/intake/udp_datagram.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>

#include "../../common/datagram.h"

namespace apis {
namespace {

using korvane_test::BuildDatagram;

TEST(ParseDatagramTest, WellFormedWithAndWithoutTrailingBytes) {
  const std::string d = BuildDatagram("web1", "cpu.user", 1700000000, 12.5);
  // Bytes after the value are ignored rather than counted as a fault.
  for (const std::string& in : {d, d + "\x01\x02\x03\x04\x05"}) {
    MetricDatagram out;
    DatagramFault f = ParseDatagram(in, &out);
    ASSERT_EQ(f.kind, DatagramFault::Kind::kNone);
    EXPECT_EQ(out.source, "web1");
    EXPECT_EQ(out.metric, "cpu.user");
    EXPECT_EQ(out.timestamp, 1700000000u);
    EXPECT_EQ(out.value, 12.5);
  }
}

TEST(ParseDatagramTest, PassesOddValuesAndEmptyNamesOn) {
  MetricDatagram out;
  ASSERT_EQ(ParseDatagram(BuildDatagram("", "", 0, NAN), &out).kind, DatagramFault::Kind::kNone);
  EXPECT_EQ(out.source, "");
  EXPECT_TRUE(std::isnan(out.value));
  // 255 is the most a one-byte length can give.
  ASSERT_EQ(ParseDatagram(BuildDatagram(std::string(255, 'x'), "m", ~0ull, -INFINITY), &out).kind,
            DatagramFault::Kind::kNone);
  EXPECT_EQ(out.source.size(), 255u);
  EXPECT_EQ(out.timestamp, ~0ull);
  EXPECT_EQ(out.value, -INFINITY);
}

TEST(ParseDatagramTest, BadInputs) {
  const std::string good = BuildDatagram("web1", "cpu", 1700000000, 1.0);
  struct {
    const char* name;
    std::string data;
    const char* line;
  } cases[] = {
      {"marker only", "C", "udp: bad packet from 10.0.0.1:4000: can't read string header"},
      {"marker D", "D" + good.substr(1), "udp: unknown marker (0x44) from 10.0.0.1:4000"},
      {"marker zero", std::string(1, '\0') + good.substr(1), "udp: unknown marker (0x00) from 10.0.0.1:4000"},
      {"marker high", "\xfe", "udp: unknown marker (0xfe) from 10.0.0.1:4000"},
      {"source cut", "C\x14" "abcde", "udp: bad packet from 10.0.0.1:4000: error reading 20 bytes"},
      {"no metric header", "C\x04web1", "udp: bad packet from 10.0.0.1:4000: can't read string header"},
      {"metric cut", "C\x04web1\x05" "cp", "udp: bad packet from 10.0.0.1:4000: error reading 5 bytes"},
      {"no time", good.substr(0, 10), "udp: bad packet from 10.0.0.1:4000: error reading 8 bytes"},
      {"time cut", good.substr(0, 14), "udp: bad packet from 10.0.0.1:4000: error reading 8 bytes"},
      {"value cut", good.substr(0, good.size() - 1), "udp: bad packet from 10.0.0.1:4000: error reading 8 bytes"},
  };
  // Each case must fault with exactly its line. For example, \x14 claims a 20-byte source of which
  // only five follow, hence "error reading 20 bytes". good.substr(0, 10) is 'C', 4, "web1", 3,
  // "cpu" and ends where the 8-byte time should start.
  for (const auto& c : cases) {
    MetricDatagram out;
    DatagramFault f = ParseDatagram(c.data, &out);
    EXPECT_NE(f.kind, DatagramFault::Kind::kNone) << c.name;
    EXPECT_EQ(DatagramFaultLine(f, "10.0.0.1:4000"), c.line) << c.name;
  }
}

// Every prefix and every random mutation either parses or gives exactly one fault.
TEST(ParseDatagramTest, FuzzNeverReadsPastTheEnd) {
  const std::string good = BuildDatagram("host-a", "net.bytes:eth0", 1700000000, 3.25);
  // Every strict prefix, down to the empty string, lacks at least the last value byte and so must
  // fault.
  for (std::size_t n = 0; n < good.size(); ++n) {
    MetricDatagram out;
    EXPECT_NE(ParseDatagram(good.substr(0, n), &out).kind, DatagramFault::Kind::kNone) << "prefix " << n;
  }
  // The fixed seed gives the same 20,000 mutations on every run. Each mutation overwrites one to
  // four random bytes, then sets a random length from zero to seven past the size, padding with
  // 'z'.
  std::mt19937 rng(7);
  for (int i = 0; i < 20000; ++i) {
    std::string d = good;
    int flips = 1 + static_cast<int>(rng() % 4);
    for (int k = 0; k < flips; ++k) d[rng() % d.size()] = static_cast<char>(rng() & 0xff);
    d.resize(rng() % (d.size() + 8), 'z');
    MetricDatagram out;
    DatagramFault f = ParseDatagram(d, &out);
    if (f.kind == DatagramFault::Kind::kNone) {
      EXPECT_LE(2 + out.source.size() + out.metric.size() + 16, d.size());
    } else {
      EXPECT_FALSE(DatagramFaultLine(f, "x:1").empty());
    }
  }
}

}  // namespace
}  // namespace apis
