/*
 * Reads interface counters from /proc/net/dev and connection states from the TCP socket tables.
 * ProcessNetDev sends up to eight counters per selected interface and records the interface in the
 * caller's set. CountTcpStates tallies one table, and ReportNet adds the IPv4 and IPv6 tallies
 * into four sys.net.tcp.* samples.
 */
#include "agent/collect_net.h"

#include <array>

#include "agent/text.h"
#include "util/log.h"
#include "util/strconv.h"

namespace agent {
namespace {

void reportInt(const std::string& metric, std::string_view field, TimePoint at, MetricSink& sink) {
  std::int64_t v = 0;
  if (auto err = util::ParseInt(field, &v)) {
    util::Logf("error converting [{}] to int: {}", field, err);
    return;
  }
  sink.Report(metric, at, static_cast<double>(v));
}

// Data rows are told apart from header lines by a first field of two or more characters ending in
// ':', such as "eth0:" or "0:".
bool isRowLabel(std::string_view f0) { return f0.size() > 1 && f0.back() == ':'; }

}  // namespace

void ProcessNetDev(std::string_view text, TimePoint at, const std::optional<std::regex>& filter, MetricSink& sink,
                   std::set<std::string>* interfaces) {
  static constexpr std::array<std::pair<int, const char*>, 8> kCounters = {{
      {1, "sys.net.rx.bytes:"}, {2, "sys.net.rx.packets:"}, {3, "sys.net.rx.errors:"}, {4, "sys.net.rx.drops:"},
      {9, "sys.net.tx.bytes:"}, {10, "sys.net.tx.packets:"}, {11, "sys.net.tx.errors:"}, {12, "sys.net.tx.drops:"},
  }};
  int seen = 0, selected = 0;
  for (auto line : SplitLines(text)) {
    auto f = Fields(line);
    if (f.size() < 2 || !isRowLabel(f[0])) continue;
    std::string name;
    // Every ':' is dropped, so "eth0:" becomes "eth0".
    for (char c : f[0]) {
      if (c != ':') name.push_back(c);
    }
    ++seen;
    if (filter && !std::regex_search(name, *filter)) continue;
    // A short line sends the counters it has.
    for (const auto& [index, prefix] : kCounters) {
      // Indexes 1 to 4 are the receive counters and 9 to 12 the transmit counters. A field that
      // does not parse is logged, and only that one counter is skipped.
      if (static_cast<std::size_t>(index) < f.size()) reportInt(prefix + name, f[index], at, sink);
    }
    interfaces->insert(name);
    ++selected;
  }
  // Without a filter every labelled row is selected, so this warning fires only when a filter
  // matches none of the rows seen.
  if (seen > 0 && selected == 0) {
    util::Logf("warning: regex didn't select any network interfaces, check filter.interfaces in agent.cfg");
  }
}

TcpCounts CountTcpStates(std::string_view text, const std::string& path) {
  std::array<int, 12> states{};
  for (auto line : SplitLines(text)) {
    auto f = Fields(line);
    if (f.size() < 2 || !isRowLabel(f[0])) continue;
    if (f.size() < 4) continue;  // no state column: not counted
    std::int64_t state = 0;
    // The state column is read as hex. "0A" parses as 10 and counts as listening, and "01" counts
    // as established.
    if (auto err = util::ParseInt(f[3], &state, 16)) {
      util::Logf("error parsing line in {}: {}", path, err);
      continue;
    }
    if (state < 1 || state > 11) {
      util::Logf("bad tcp state {} in {}", state, path);
      continue;
    }
    ++states[static_cast<std::size_t>(state)];
  }
  TcpCounts c;
  c.listening = states[10];
  // States 2 and 3 count as starting, and every other valid state apart from 1 and 10 counts as
  // ending.
  c.starting = states[2] + states[3];
  c.established = states[1];
  c.ending = states[4] + states[5] + states[6] + states[7] + states[8] + states[9] + states[11];
  return c;
}

void ReportNet(const std::optional<std::regex>& filter, MetricSink& sink, std::set<std::string>* interfaces) {
  {
    TimePoint at = Clock::now();
    std::string text;
    if (ReadFileLogged("/proc/net/dev", &text)) ProcessNetDev(text, at, filter, sink, interfaces);
  }
  TimePoint at = Clock::now();
  TcpCounts sum;
  for (const char* path : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::string text;
    if (!ReadFileLogged(path, &text)) continue;
    TcpCounts c = CountTcpStates(text, path);
    sum.listening += c.listening;
    sum.starting += c.starting;
    sum.established += c.established;
    sum.ending += c.ending;
  }
  // The four tcp samples are sent even when both tables fail to read, in which case all are zero.
  sink.Report("sys.net.tcp.listening", at, sum.listening);
  sink.Report("sys.net.tcp.starting", at, sum.starting);
  sink.Report("sys.net.tcp.established", at, sum.established);
  sink.Report("sys.net.tcp.ending", at, sum.ending);
}

}  // namespace agent
