// The agent's parsers of /proc and /sys texts and of what the host and the
// cloud metadata services answer. The first byte picks the parser, the rest
// is the text. Every sample sent must be a finite number.
#include <cmath>
#include <regex>

#include "agent/collect_disk.h"
#include "agent/collect_fs.h"
#include "agent/collect_memory.h"
#include "agent/collect_net.h"
#include "agent/collect_os.h"
#include "agent/collect_temp.h"
#include "agent/host_facts.h"
#include "agent/host_info.h"
#include "agent/settings.h"
#include "fuzz.h"

namespace {

// Checks each sample as the parsers report it, so an empty metric name or a NaN or infinite value
// aborts the run through FUZZ_CHECK.
class CheckingSink : public agent::MetricSink {
 public:
  // Only the name and the value are checked; the timestamp is ignored.
  void Report(std::string_view metric, agent::TimePoint, double value) override {
    FUZZ_CHECK(!metric.empty());
    FUZZ_CHECK(std::isfinite(value));
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::QuietLog();
  // An empty input has no selector byte, so reading data[0] would go out of bounds.
  if (size == 0) return 0;
  // Static, so the default disk whitelist is compiled once per process rather than on every input.
  static const std::regex whitelist(agent::kDefaultDiskWhitelist);
  const std::string_view text = fuzz::Text(data + 1, size - 1);
  const agent::TimePoint at = agent::Clock::now();
  CheckingSink sink;
  // Filled by the diskstats and net/dev cases; it starts empty for each input.
  std::set<std::string> names;
  // The first byte modulo 15 picks the parser; for example, 29 gives 14, the default case.
  switch (data[0] % 15) {
    case 0: {
      bool swap = false;
      agent::ProcessMeminfo(text, at, sink, &swap);
      break;
    }
    case 1: agent::ProcessDiskstats(text, at, whitelist, sink, &names); break;
    case 2: agent::ProcessNetDev(text, at, std::nullopt, sink, &names); break;
    case 3: (void)agent::CountTcpStates(text, "/proc/net/tcp"); break;
    case 4: agent::ProcessLoadavg(text, at, sink); break;
    case 5: agent::ProcessStat(text, at, 0.01, sink); break;
    case 6: (void)agent::ProcStateIndex(text); break;
    case 7: {
      // The temperature is returned rather than reported to the sink, so its finiteness is checked
      // here.
      auto t = agent::ParseTemperature(text);
      FUZZ_CHECK(!t || std::isfinite(*t));
      break;
    }
    case 8: (void)agent::GoodFilesystems(text, std::nullopt); break;
    case 9: (void)agent::ParseCpuinfo(text); break;
    case 10: (void)agent::OsFromLsbRelease(text); break;
    case 11: (void)agent::OsFromRedhatRelease(text); break;
    case 12: (void)agent::OsFromIssue(text); break;
    case 13: {
      models::DOInfo info;
      (void)agent::DecodeDropletMetadata(text, &info);
      break;
    }
    // Both GCP decoders read the same text; their results are ignored, so only crashes count here.
    default: {
      std::vector<std::string> ips;
      (void)agent::DecodeGcpPublicIps(text, &ips);
      (void)agent::GcpZoneName(text);
    }
  }
  return 0;
}
