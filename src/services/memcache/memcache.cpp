/*
 * Collects memcached statistics by sending "stats" over a fresh TCP connection and reading "STAT
 * <name> <value>" lines up to "END". getMCStats returns the raw name-to-value map within one time
 * limit and fixed size caps. SamplesFromStats keeps only the names listed in kStats, as
 * unsigned-integer samples, and GetGraphs returns fixed graphs over those metric names.
 */
#include "services/memcache/memcache.h"

#include <algorithm>
#include <cstring>
#include <sstream>
#include <vector>

#include "services/tcp_conn.h"
#include "util/log.h"
#include "util/strconv.h"

namespace memcache {
namespace {


struct Stat {
  const char* name;
  const char* metric;
};
// Each stat name read from the reply, paired with the metric it becomes; stats not listed here are
// ignored.
constexpr Stat kStats[] = {
    {"curr_items", "memcache.items.current"},
    {"bytes", "memcache.memory.used"},
    {"curr_connections", "memcache.connections.current"},
    {"bytes_read", "memcache.network.bytes_read"},
    {"bytes_written", "memcache.network.bytes_written"},
    {"cmd_get", "memcache.commands.get"},
    {"cmd_set", "memcache.commands.set"},
    {"cmd_flush", "memcache.commands.flush"},
    {"cmd_touch", "memcache.commands.touch"},
    {"get_hits", "memcache.get.hits"},
    {"get_misses", "memcache.get.misses"},
    {"delete_hits", "memcache.delete.hits"},
    {"delete_misses", "memcache.delete.misses"},
    {"incr_hits", "memcache.incr.hits"},
    {"incr_misses", "memcache.incr.misses"},
    {"decr_hits", "memcache.decr.hits"},
    {"decr_misses", "memcache.decr.misses"},
    {"cas_hits", "memcache.cas.hits"},
    {"cas_misses", "memcache.cas.misses"},
    {"cas_badval", "memcache.cas.badval"},
    {"touch_hits", "memcache.touch.hits"},
    {"touch_misses", "memcache.touch.misses"},
};

std::vector<std::string> splitBlanks(const std::string& line) {
  std::istringstream in(line);
  std::vector<std::string> fields;
  // Splits on runs of whitespace, so repeated spaces or tabs never yield empty fields.
  for (std::string f; in >> f;) fields.push_back(f);
  return fields;
}

}  // namespace

std::unique_ptr<services::serviceImpl> Connect(const std::string& address) {
  return std::make_unique<Connection>(address);
}

std::pair<std::map<std::string, std::string>, util::Error> getMCStats(const std::string& address,
                                                                      std::chrono::milliseconds limit) {
  // One deadline covers the whole exchange: the write and the read share whatever time the dial
  // left of limit.
  const auto deadline = services::TcpConn::Clock::now() + limit;
  services::TcpConn conn;
  if (util::Error e = conn.Dial(address, limit)) return {{}, e};
  conn.SetWriteDeadline(deadline);
  if (util::Error e = conn.WriteAll("stats\r\n")) {
    util::Logf("memcache: write error: {}", e);
    return {{}, e};
  }
  conn.SetReadDeadline(deadline);

  auto readError = [](util::Error e) -> std::pair<std::map<std::string, std::string>, util::Error> {
    util::Logf("memcache: read error: {}", e);
    return {{}, e};
  };
  std::map<std::string, std::string> stats;
  std::string pending;  // bytes of the line being read
  std::size_t received = 0, lines = 0;
  char buf[8192];
  for (;;) {
    std::size_t lf;
    while ((lf = pending.find('\n')) != std::string::npos) {
      std::string line = pending.substr(0, lf);
      // Each complete line is taken off the front, so after this loop pending holds only an
      // unfinished line.
      pending.erase(0, lf + 1);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      // END ends the reply even if more bytes follow, and it does not count toward the line limit.
      if (line == "END") return {stats, {}};
      if (++lines > kMaxReplyLines) {
        return readError(util::Error::Format("stats reply from {} has more than {} lines", address, kMaxReplyLines));
      }
      auto fields = splitBlanks(line);
      // Only lines of exactly three fields starting with STAT are kept, and a repeated name keeps
      // its last value; other lines are counted but otherwise ignored.
      if (fields.size() == 3 && fields[0] == "STAT") stats[fields[1]] = fields[2];
    }
    // An unfinished line has filled the whole line budget without a line feed.
    if (pending.size() >= kMaxLine) return readError(util::Error::New("line too long"));
    if (received >= kMaxReplyBytes) {
      return readError(util::Error::Format("stats reply from {} is longer than {} bytes", address, kMaxReplyBytes));
    }
    // Reads at most what fits in the buffer, the line budget and the reply budget, so neither cap
    // can be passed; the checks above keep this size above zero.
    auto [n, err] = conn.Read(buf, std::min({sizeof buf, kMaxLine - pending.size(), kMaxReplyBytes - received}));
    if (err == services::TcpConn::kEOF) {
      // A last line without line feed still counts.
      if (!pending.empty() && pending != "END" && pending != "END\r") {
        auto fields = splitBlanks(pending);
        if (fields.size() == 3 && fields[0] == "STAT") stats[fields[1]] = fields[2];
      }
      return {stats, {}};
    }
    if (err) return readError(err);
    received += n;
    pending.append(buf, n);
  }
}

services::Samples SamplesFromStats(const std::map<std::string, std::string>& stats, std::uint64_t ts) {
  services::Samples out;
  // AddUintStat drops stats the server did not send, and logs and drops values that are not
  // unsigned integers.
  for (const auto& s : kStats) services::AddUintStat(&out, stats, s.name, s.metric, ts, "memcache");
  return out;
}

std::pair<services::Samples, util::Error> Connection::CollectData() {
  // The timestamp is taken before connecting.
  const std::uint64_t ts = util::UnixNow();
  auto [stats, err] = getMCStats(address_, kLimit);
  if (err) return {{}, err};
  return {SamplesFromStats(stats, ts), {}};
}

std::pair<services::Graphs, util::Error> Connection::GetGraphs(const std::string& name) {
  using namespace services;
  return {{
              linesGraph(name, "Cached Items", {"memcache.items.current"}),
              linesGraph(name, "Memory Usage", {"memcache.memory.used"}),
              linesGraph(name, "Connections", {"memcache.connections.current"}),
              NoNeg(perSecLinesGraph(name, "Network Bandwidth Usage",
                                     {"memcache.network.bytes_read", "memcache.network.bytes_written"})),
              NoNeg(perSecStackedAreaGraph(name, "Commands: All",
                                           {"memcache.commands.get", "memcache.commands.set",
                                            "memcache.commands.flush", "memcache.commands.touch"})),
              NoNeg(perSecStackedAreaGraph(name, "Commands: Get", {"memcache.get.hits", "memcache.get.misses"})),
              NoNeg(perSecStackedAreaGraph(name, "Commands: Delete",
                                           {"memcache.delete.hits", "memcache.delete.misses"})),
              NoNeg(perSecStackedAreaGraph(name, "Commands: Incr", {"memcache.incr.hits", "memcache.incr.misses"})),
              NoNeg(perSecStackedAreaGraph(name, "Commands: Decr", {"memcache.decr.hits", "memcache.decr.misses"})),
              NoNeg(perSecStackedAreaGraph(name, "Commands: CAS",
                                           {"memcache.cas.hits", "memcache.cas.misses", "memcache.cas.badval"})),
              NoNeg(perSecStackedAreaGraph(name, "Commands: Touch",
                                           {"memcache.touch.hits", "memcache.touch.misses"})),
          },
          {}};
}

}  // namespace memcache

namespace services {

MonitorOrError MakeMonitor(const models::ServiceConfig_Memcache& c) {
  // The error is always empty here; connection failures are reported by CollectData.
  return MonitorOrError{memcache::Connect(c.Address), util::Error()};
}

}  // namespace services
