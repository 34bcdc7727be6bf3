/*
 * Collects Redis statistics for one service. getRedisStats opens a RedisClient, authenticates when
 * a password is set, sends INFO and closes the connection on every return. ParseInfo splits the
 * bulk reply into name/value fields, and SamplesFromInfo turns those fields into samples.
 * Connection keeps only the address and password, so each CollectData opens a new connection, and
 * GetGraphs returns a fixed list without using the network.
 */
#include "services/redis/redis.h"

#include <cctype>

#include "services/redis/client.h"
#include "util/log.h"
#include "util/strconv.h"

namespace redis {
namespace {


struct Stat {
  const char* field;
  const char* metric;
};
// Each field becomes an unsigned-integer sample under its metric name. A missing or non-numeric
// field adds no sample.
constexpr Stat kStats[] = {
    {"expired_keys", "redis.keys.expired"},
    {"evicted_keys", "redis.keys.evicted"},
    {"used_memory", "redis.memory.used"},
    {"connected_clients", "redis.connections.current"},
    {"total_commands_processed", "redis.commands.total"},
    {"keyspace_hits", "redis.hits"},
    {"keyspace_misses", "redis.misses"},
};

// A database field is "db" followed by at least one digit, such as "db0" or "db15". "db" alone and
// "dbx" are rejected.
bool isDbName(std::string_view name) {
  if (name.size() < 3 || name.substr(0, 2) != "db") return false;
  for (char c : name.substr(2)) {
    if (!std::isdigit(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

// The count of "keys=<digits>," at the start of a database line's value.
bool keyCount(std::string_view value, std::uint64_t* n) {
  if (value.substr(0, 5) != "keys=") return false;
  value.remove_prefix(5);
  std::size_t digits = 0;
  while (digits < value.size() && std::isdigit(static_cast<unsigned char>(value[digits]))) digits++;
  // The digits must be followed by ',', as in "keys=12,expires=0". "keys=12" alone and "keys=,"
  // are rejected.
  if (digits == 0 || digits >= value.size() || value[digits] != ',') return false;
  return !util::ParseUint(value.substr(0, digits), n);
}

}  // namespace

std::unique_ptr<services::serviceImpl> Connect(const std::string& address, const std::string& password) {
  return std::make_unique<Connection>(address, password);
}

std::map<std::string, std::string> ParseInfo(std::string_view reply) {
  std::map<std::string, std::string> out;
  while (!reply.empty()) {
    std::size_t lf = reply.find('\n');
    std::string_view line = reply.substr(0, lf);
    // The last line needs no LF. The value keeps everything after the first ':', so "a:b:c" gives
    // name "a" and value "b:c".
    reply = lf == std::string_view::npos ? std::string_view() : reply.substr(lf + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    out[std::string(line.substr(0, colon))] = std::string(line.substr(colon + 1));
  }
  return out;
}

std::pair<std::map<std::string, std::string>, util::Error> getRedisStats(const std::string& address,
                                                                         const std::string& password) {
  RedisClient client;
  if (util::Error e = client.Open(address)) return {{}, e};
  struct Closer {
    RedisClient& c;
    ~Closer() { c.Close(); }
  } closer{client};
  if (!password.empty()) {
    auto [reply, err] = client.Exec(AuthCommand(password));
    if (err) return {{}, err};
    // AUTH must answer the status "OK", and any other status text becomes the error. An error
    // reply has already failed inside Exec.
    if (reply != "OK") return {{}, util::Error::New(reply)};
  }
  auto [info, err] = client.Exec("INFO\r\n");
  if (err) return {{}, err};
  return {ParseInfo(info), {}};
}

services::Samples SamplesFromInfo(const std::map<std::string, std::string>& info, std::uint64_t ts) {
  services::Samples out;
  for (const auto& s : kStats) services::AddUintStat(&out, info, s.field, s.metric, ts, "redis");
  std::uint64_t total = 0;
  bool any = false;
  for (const auto& [name, value] : info) {
    std::uint64_t n = 0;
    // Key counts add up across databases: db0 keys=3 and db1 keys=4 give redis.items.current 7.
    // With no database field no sample is sent, rather than a 0.
    if (isDbName(name) && keyCount(value, &n)) {
      total += n;
      any = true;
    }
  }
  if (any) out.push_back(services::MakeSample("redis.items.current", ts, static_cast<double>(total)));
  return out;
}

std::pair<services::Samples, util::Error> Connection::CollectData() {
  // The timestamp is taken before connecting, so every sample carries the collection's start time
  // even when the exchange is slow.
  const std::uint64_t ts = util::UnixNow();
  auto [info, err] = getRedisStats(address_, password_);
  if (err) return {{}, err};
  return {SamplesFromInfo(info, ts), {}};
}

std::pair<services::Graphs, util::Error> Connection::GetGraphs(const std::string& name) {
  using namespace services;
  return {{
              linesGraph(name, "In-memory Items", {"redis.items.current"}),
              linesGraph(name, "Memory Usage", {"redis.memory.used"}),
              linesGraph(name, "Open Connections", {"redis.connections.current"}),
              NoNeg(perSecStackedAreaGraph(name, "Cache Hit Rate", {"redis.hits", "redis.misses"})),
              NoNeg(perSecLinesGraph(name, "Operations per Second", {"redis.commands.total"})),
              NoNeg(perSecLinesGraph(name, "Evictions per Second", {"redis.keys.evicted"})),
              NoNeg(perSecLinesGraph(name, "Expirations per Second", {"redis.keys.expired"})),
          },
          {}};
}

}  // namespace redis

namespace services {

MonitorOrError MakeMonitor(const models::ServiceConfig_Redis& c) {
  // The error part is always empty here, because the address and password are only stored.
  // Connection problems surface in CollectData.
  return MonitorOrError{redis::Connect(c.Address, c.Password), util::Error()};
}

}  // namespace services
