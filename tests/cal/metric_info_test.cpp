// The built-in metric display units.
#include "cal/metric_info.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "util/json.h"

namespace {

// Pins the table's entry count, so adding or removing a metric must change this number.
TEST(MetricInfo, TableHoldsEveryMetricOnce) { EXPECT_EQ(cal::MetricInfoTableSize(), 248u); }

// A name with a ':' suffix takes the units of its base metric but is keyed by the full name given.
// "sys.fs.bytes.used:/var:lib" shows that only the part before the first colon is looked up.
TEST(MetricInfo, Lookups) {
  struct Case {
    std::string name, units;
    bool decimals;
  } cases[] = {
      {"sys.cpu.util", "%", true},
      {"sys.disk.bytes.read:sda", "bytes", false},
      {"sys.fs.bytes.used:/var:lib", "bytes", false},
      {"sys.hw.temp:thermal_zone0", "\xC2\xB0" "C", true},
      {"httpd.sentbytes.persec:web", "bytes", true},
      {"mysql.query-latency", "millisec", true},
      {"pg.repl.lagseconds", "seconds", true},
      {"sys.os.loadavg", "", true},
      {"sys.mem.page-faults.soft", "", false},
      {"phpfpm.process.count.idle", "", false},
      {"docker.usage.disk.write", "bytes", false},
  };
  for (const Case& c : cases) {
    cal::MetricInfo got = cal::GetMetricInfo({c.name});
    ASSERT_EQ(got.size(), 1u) << c.name;
    ASSERT_EQ(got.count(c.name), 1u) << c.name;
    EXPECT_EQ(got[c.name].Units, c.units) << c.name;
    EXPECT_EQ(got[c.name].Decimals, c.decimals) << c.name;
  }
}

// The units must be exactly these three bytes, so a one-byte encoding of the same text would fail.
TEST(MetricInfo, CelsiusIsThreeBytes) {
  std::string units = cal::GetMetricInfo({"sys.hw.temp"})["sys.hw.temp"].Units;
  EXPECT_EQ(units, std::string("\xC2\xB0\x43", 3));
}

// Empty, unknown, colon-led, over-long and upper-case names are all dropped. The duplicate
// collapses into one entry.
TEST(MetricInfo, UnknownEmptyAndDuplicateNames) {
  cal::MetricInfo got = cal::GetMetricInfo({"", "custom.metric", "sys.cpu.util", "sys.cpu.util", ":sys.cpu.util",
                                            "sys.cpu.util.x", "SYS.CPU.UTIL"});
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got.count("sys.cpu.util"), 1u);
  EXPECT_TRUE(cal::GetMetricInfo({}).empty());
}

TEST(MetricInfo, Json) {
  cal::MetricInfo got = cal::GetMetricInfo({"sys.hw.temp", "sys.cpu.idle", "sys.mem.used"});
  // The keys come out sorted, not in the order asked. The units bytes are written raw rather than
  // escaped.
  EXPECT_EQ(util::json::ToJson(got),
            "{\"sys.cpu.idle\":{\"units\":\"\",\"decimals\":true},"
            "\"sys.hw.temp\":{\"units\":\"\xC2\xB0" "C\",\"decimals\":true},"
            "\"sys.mem.used\":{\"units\":\"bytes\",\"decimals\":false}}");
  EXPECT_EQ(util::json::ToJson(cal::MetricInfo{}), "{}");
}

}  // namespace
