/*
 * Checks the byte encoding of StoreMetricRequest::ToBytes: a known sample's exact bytes,
 * timestamps cut to whole seconds, and values carried as their raw 64-bit pattern. Source and
 * metric names may be up to 255 bytes. A longer name makes ToBytes return an error and leaves the
 * output empty.
 */
#include "agent/datagram.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>

namespace {

using agent::StoreMetricRequest;
using agent::TimePoint;

// Renders each byte as two lowercase hex digits separated by blanks, dropping the trailing blank;
// empty input gives an empty string.
std::string hex(const std::string& bytes) {
  std::string out;
  for (unsigned char c : bytes) out += fmt::format("{:02x} ", c);
  if (!out.empty()) out.pop_back();
  return out;
}

TEST(Datagram, KnownSampleEncodesToItsBytes) {
  // 2019-02-21 05:20:00 UTC
  StoreMetricRequest r{0, "web-1", "sys.mem.free", TimePoint(std::chrono::seconds(1550726400)), 1024};
  std::string bytes;
  ASSERT_FALSE(r.ToBytes(&bytes));
  EXPECT_EQ(hex(bytes),
            "43 05 77 65 62 2d 31 0c 73 79 73 2e 6d 65 6d 2e 66 72 65 65 00 35 6e 5c 00 00 00 00 00 00 00 00 00 00 "
            "90 40");
  // 36 = 19 fixed bytes + 5 for "web-1" + 12 for "sys.mem.free".
  EXPECT_EQ(bytes.size(), 36u);
}

TEST(Datagram, FractionalSecondsAreDropped) {
  // 1550726400999 ms must encode as 1550726400 s; the 999 ms are dropped.
  StoreMetricRequest r{0, "a", "m", TimePoint(std::chrono::milliseconds(1550726400999)), 0};
  std::string bytes;
  ASSERT_FALSE(r.ToBytes(&bytes));
  std::uint64_t t = 0;
  // With one-byte source and metric names, the 8-byte timestamp starts at offset 5.
  std::memcpy(&t, bytes.data() + 5, 8);
  EXPECT_EQ(t, 1550726400u);
}

TEST(Datagram, ValuesTravelAsTheirBitPatterns) {
  // Comparing bit patterns tells −0.0 from 0.0, which == would treat as equal.
  for (double v : {-1.5, 0.0, -0.0, 1e300, std::numeric_limits<double>::max(), 123456789012345678.0}) {
    StoreMetricRequest r{0, "a", "m", TimePoint(), v};
    std::string bytes;
    ASSERT_FALSE(r.ToBytes(&bytes));
    std::uint64_t bits = 0;
    std::memcpy(&bits, bytes.data() + bytes.size() - 8, 8);
    EXPECT_EQ(bits, std::bit_cast<std::uint64_t>(v)) << v;
  }
}

TEST(Datagram, NamesUpTo255BytesOnly) {
  std::string bytes;
  StoreMetricRequest ok{0, std::string(255, 's'), std::string(255, 'm'), TimePoint(), 1};
  ASSERT_FALSE(ok.ToBytes(&bytes));
  // The byte after the first holds the source length, so 255 shows as 0xff.
  EXPECT_EQ(static_cast<unsigned char>(bytes[1]), 0xffu);
  EXPECT_EQ(bytes.size(), 19u + 255 + 255);

  bytes.clear();
  StoreMetricRequest long_metric{0, "s", std::string(256, 'm'), TimePoint(), 1};
  // A 256-byte metric name gives a true (error) result and writes nothing.
  EXPECT_TRUE(long_metric.ToBytes(&bytes));
  EXPECT_TRUE(bytes.empty());
  StoreMetricRequest long_source{0, std::string(256, 's'), "m", TimePoint(), 1};
  EXPECT_TRUE(long_source.ToBytes(&bytes));
}

}  // namespace
