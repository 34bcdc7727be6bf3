/*
 * Monitors a MongoDB server through libmongoc. Connect accepts only a plain host[:port], puts the
 * credentials and the 5-second limits on a URI object, builds a client that reads from the
 * primary, and pings admin once before returning a connection. CollectData runs serverStatus, then
 * dbstats on every listed database, then replSetGetStatus; a failure in either of the first two
 * fails the whole collection. LagSamples refills slaves_ with the lag metric names, and GetGraphs
 * reads slaves_, so the lag graph follows the last collection in which this member answered as
 * primary. Fields are read through Number, so a missing one reads as 0.
 */
#include "services/mongodb/mongodb.h"

#include <mongoc/mongoc.h>

#include <cstdlib>
#include <limits>

#include "util/log.h"

namespace mongodb {
namespace {

// One value, in milliseconds, for the connect, server-selection and socket timeouts set in
// Connect.
constexpr int kLimitMs = 5000;
// Scale factor for the mem.* statistics: a value of 12 is sampled as 12 * 1048576 = 12582912.
constexpr double kMegabyte = 1024.0 * 1024.0;

// libbson leaves an empty message on some failures, so an empty text becomes "unknown error"
// rather than an empty error.
util::Error bsonError(const bson_error_t& e) { return util::Error::New(e.message[0] ? e.message : "unknown error"); }

// Whether the address is a plain host with an optional port, with nothing
// the URI syntax would read as credentials, options, a path or more hosts.
bool plainAddress(std::string_view a) {
  if (a.empty()) return false;
  for (unsigned char c : a) {
    // Control characters, the space and every non-ASCII byte are rejected, so nothing in the
    // address can split or re-encode the URI text.
    if (c <= ' ' || c >= 0x7f) return false;
    // "u:p@h" or "h1,h2" fail here, while "db1:27017" and "[::1]:27017" pass.
    if (c == '/' || c == '?' || c == '@' || c == ',' || c == '#' || c == '%' || c == '\\') return false;
  }
  return true;
}

// Converts any numeric BSON value to a double; every other type (string, bool, null, document)
// reads as 0. A decimal128 goes through its text form and strtod, and an int64 beyond 2^53 loses
// its low digits.
double iterNumber(const bson_iter_t* it) {
  switch (bson_iter_type(it)) {
    case BSON_TYPE_DOUBLE:
      return bson_iter_double(it);
    case BSON_TYPE_INT32:
      return bson_iter_int32(it);
    case BSON_TYPE_INT64:
      return static_cast<double>(bson_iter_int64(it));
    case BSON_TYPE_DECIMAL128: {
      bson_decimal128_t d;
      char text[BSON_DECIMAL128_STRING];
      if (!bson_iter_decimal128(it, &d)) return 0;
      bson_decimal128_to_string(&d, text);
      return std::strtod(text, nullptr);
    }
    default:
      return 0;
  }
}

}  // namespace

// The path is dotted, for example "globalLock.currentQueue.readers". An uninitialisable document
// or a missing path yields 0, which makes absent statistics indistinguishable from real zeros.
double Number(const bson_t* doc, const char* path) {
  bson_iter_t it, found;
  if (!bson_iter_init(&it, doc) || !bson_iter_find_descendant(&it, path, &found)) return 0;
  return iterNumber(&found);
}

// An answer with no "members" array yields an empty list, and then LagSamples finds no primary.
// Array entries that are not documents are skipped; unknown keys inside a member are ignored.
std::vector<Member> Members(const bson_t* status) {
  std::vector<Member> out;
  bson_iter_t it, members;
  if (!bson_iter_init_find(&it, status, "members") || !BSON_ITER_HOLDS_ARRAY(&it) ||
      !bson_iter_recurse(&it, &members)) {
    return out;
  }
  while (bson_iter_next(&members)) {
    if (!BSON_ITER_HOLDS_DOCUMENT(&members)) continue;
    bson_iter_t m;
    if (!bson_iter_recurse(&members, &m)) continue;
    Member mem;
    // Set before the fields are read, so a member without an optimeDate counts as far behind, and
    // its lag saturates in LagSeconds.
    mem.optime_ms = kEarliestMs;
    while (bson_iter_next(&m)) {
      const std::string_view key = bson_iter_key(&m);
      if (key == "name" && BSON_ITER_HOLDS_UTF8(&m)) {
        std::uint32_t len = 0;
        const char* s = bson_iter_utf8(&m, &len);
        mem.name.assign(s, len);
      } else if (key == "state") {
        // Read through iterNumber, so an int32 state of 1 and a double 1.0 both match the primary
        // test in LagSamples.
        mem.state = iterNumber(&m);
      } else if (key == "optimeDate" && BSON_ITER_HOLDS_DATE_TIME(&m)) {
        mem.optime_ms = bson_iter_date_time(&m);
      } else if (key == "self" && BSON_ITER_HOLDS_BOOL(&m)) {
        mem.self = bson_iter_bool(&m);
      }
    }
    out.push_back(std::move(mem));
  }
  return out;
}

double LagSeconds(std::int64_t primary_ms, std::int64_t member_ms) {
  constexpr __int128 kMax = std::numeric_limits<std::int64_t>::max();
  constexpr __int128 kMin = std::numeric_limits<std::int64_t>::min();
  // Done in 128 bits so that even kEarliestMs against a current time cannot overflow before the
  // clamp below.
  __int128 ns = (static_cast<__int128>(primary_ms) - member_ms) * 1000000;
  if (ns > kMax) ns = kMax;
  if (ns < kMin) ns = kMin;
  const auto d = static_cast<std::int64_t>(ns);
  // Whole seconds and the nanosecond remainder are converted separately to keep the fraction
  // exact. Primary 10000 ms, member 8500 ms: 1500000000 ns, giving 1 + 0.5 = 1.5. A member at
  // kEarliestMs clamps to INT64_MAX, about 9223372036.85 s. A member ahead by 1500 ms gives -1 +
  // -0.5 = -1.5.
  return static_cast<double>(d / 1000000000) + static_cast<double>(d % 1000000000) / 1e9;
}

std::string LagMetric(std::string_view member_name) {
  constexpr std::string_view kDefaultPort = ":27017";
  if (member_name.size() >= kDefaultPort.size() &&
      member_name.substr(member_name.size() - kDefaultPort.size()) == kDefaultPort) {
    // Only the exact default port is dropped: "db2:27017" becomes "mongodb.repl.lagseconds:db2",
    // while "db2:27018" keeps its port.
    member_name.remove_suffix(kDefaultPort.size());
  }
  return "mongodb.repl.lagseconds:" + std::string(member_name);
}

services::Samples ServerStatusSamples(const bson_t* s, std::uint64_t ts) {
  struct Stat {
    const char* metric;
    const char* path;
    double scale;
  };
  // The order of this table is the order of the samples; scale 1 leaves counters as read.
  static constexpr Stat kStats[] = {
      {"mongodb.asserts.regular", "asserts.regular", 1},
      {"mongodb.asserts.warning", "asserts.warning", 1},
      {"mongodb.asserts.msg", "asserts.msg", 1},
      {"mongodb.asserts.user", "asserts.user", 1},
      {"mongodb.connections.current", "connections.current", 1},
      {"mongodb.locks.readers", "globalLock.currentQueue.readers", 1},
      {"mongodb.locks.writers", "globalLock.currentQueue.writers", 1},
      {"mongodb.network.requests", "network.numRequests", 1},
      {"mongodb.opcounters.insert", "opcounters.insert", 1},
      {"mongodb.opcounters.query", "opcounters.query", 1},
      {"mongodb.opcounters.update", "opcounters.update", 1},
      {"mongodb.opcounters.delete", "opcounters.delete", 1},
      {"mongodb.opcounters.getmore", "opcounters.getmore", 1},
      {"mongodb.opcounters.command", "opcounters.command", 1},
      {"mongodb.mem.resident", "mem.resident", kMegabyte},
      {"mongodb.mem.virtual", "mem.virtual", kMegabyte},
      {"mongodb.mem.mapped", "mem.mapped", kMegabyte},
  };
  services::Samples out;
  // Every entry yields one sample, even when serverStatus lacks its path, so the output always has
  // 17 samples.
  for (const auto& st : kStats) out.push_back(services::MakeSample(st.metric, ts, Number(s, st.path) * st.scale));
  return out;
}

services::Samples LagSamples(const std::vector<Member>& members, std::uint64_t ts, std::vector<std::string>* slaves) {
  const Member* primary = nullptr;
  for (const auto& m : members) {
    // The primary must be the answering member itself; a replica-set member that is primary but
    // not self does not count.
    if (m.state == 1 && m.self) {
      primary = &m;
      break;
    }
  }
  // Returning before the clear keeps slaves_ from the last primary collection, so a secondary
  // yields no lag samples but GetGraphs keeps the old lag graph.
  if (primary == nullptr) return {};
  slaves->clear();
  services::Samples out;
  for (const auto& m : members) {
    // Every other member gets a sample whatever its state, using the primary's optime as the
    // reference.
    if (m.self) continue;
    std::string metric = LagMetric(m.name);
    slaves->push_back(metric);
    out.push_back(services::MakeSample(std::move(metric), ts, LagSeconds(primary->optime_ms, m.optime_ms)));
  }
  return out;
}

std::pair<std::unique_ptr<connection>, util::Error> Connect(const std::string& address, const std::string& user,
                                                            const std::string& pass) {
  if (!plainAddress(address)) return {nullptr, util::Error::Format("bad address \"{}\"", address)};
  bson_error_t err;
  mongoc_uri_t* uri = mongoc_uri_new_with_error(("mongodb://" + address + "/").c_str(), &err);
  if (uri == nullptr) return {nullptr, bsonError(err)};
  bool ok = true;
  // The password is set only when a user name is given. With && chaining, the first setter that
  // fails skips the remaining ones.
  if (!user.empty()) ok = mongoc_uri_set_username(uri, user.c_str()) && mongoc_uri_set_password(uri, pass.c_str());
  ok = ok && mongoc_uri_set_option_as_int32(uri, MONGOC_URI_CONNECTTIMEOUTMS, kLimitMs) &&
       mongoc_uri_set_option_as_int32(uri, MONGOC_URI_SERVERSELECTIONTIMEOUTMS, kLimitMs) &&
       mongoc_uri_set_option_as_int32(uri, MONGOC_URI_SOCKETTIMEOUTMS, kLimitMs);
  if (!ok) {
    mongoc_uri_destroy(uri);
    // The URI is freed on this path too; the client below is never created.
    return {nullptr, util::Error::New("bad user name or password (not UTF-8)")};
  }
  mongoc_client_t* client = mongoc_client_new_from_uri_with_error(uri, &err);
  mongoc_uri_destroy(uri);
  if (client == nullptr) return {nullptr, bsonError(err)};
  mongoc_client_set_error_api(client, MONGOC_ERROR_API_VERSION_2);
  // The preference is destroyed right after it is set, so later commands run on the primary.
  mongoc_read_prefs_t* primary = mongoc_read_prefs_new(MONGOC_READ_PRIMARY);
  mongoc_client_set_read_prefs(client, primary);
  mongoc_read_prefs_destroy(primary);

  auto c = std::make_unique<connection>();
  c->session_ = client;
  bson_t reply;
  // The ping makes the first network round trip, including the login, so an unreachable server or
  // rejected credentials fail in Connect rather than in CollectData.
  if (util::Error e = c->command("admin", "ping", &reply)) {
    // The reply is destroyed on both paths because command leaves it initialised even on failure.
    bson_destroy(&reply);
    return {nullptr, e};
  }
  bson_destroy(&reply);
  return {std::move(c), util::Error()};
}

void connection::Close() {
  // Safe to call twice, and from the destructor after an explicit Close, because session_ is
  // cleared.
  if (session_ == nullptr) return;
  mongoc_client_destroy(session_);
  session_ = nullptr;
}

util::Error connection::command(const char* db, const char* name, bson_t* reply) {
  bson_t cmd;
  bson_init(&cmd);
  // For example, name "dbstats" builds the command document {dbstats: 1}.
  BSON_APPEND_INT32(&cmd, name, 1);
  bson_error_t err;
  const bool ok = mongoc_client_command_simple(session_, db, &cmd, nullptr, reply, &err);
  bson_destroy(&cmd);
  return ok ? util::Error() : bsonError(err);
}

std::pair<services::Samples, util::Error> connection::CollectData() {
  // Taken once, before any command, so every sample of one collection carries the same timestamp.
  const std::uint64_t ts = util::UnixNow();
  bson_t reply;
  if (util::Error e = command("admin", "serverStatus", &reply)) {
    bson_destroy(&reply);
    if (debug_) util::Logf("mongodb: serverStatus command failed: {}", e);
    return {{}, e};
  }
  services::Samples out = ServerStatusSamples(&reply, ts);
  bson_destroy(&reply);

  bson_error_t err;
  // The returned array is null-terminated and is freed with bson_strfreev below on every path that
  // reaches the loop.
  char** names = mongoc_client_get_database_names_with_opts(session_, nullptr, &err);
  if (names == nullptr) {
    util::Error e = bsonError(err);
    if (debug_) util::Logf("mongodb: failed to list db names: {}", e);
    return {{}, e};
  }
  double databases = 0, collections = 0, objects = 0, dataSize = 0;
  util::Error statsErr;
  for (char** n = names; *n != nullptr; n++) {
    databases++;
    // After the first dbstats failure the remaining names are still counted but not queried, so
    // the loop reaches the end and the names are freed before the error is returned.
    if (statsErr) continue;
    if (util::Error e = command(*n, "dbstats", &reply)) {
      statsErr = e;
    } else {
      collections += Number(&reply, "collections");
      objects += Number(&reply, "objects");
      dataSize += Number(&reply, "dataSize");
    }
    // Reached only after a command call, whose reply must be destroyed whether it failed or not.
    bson_destroy(&reply);
  }
  bson_strfreev(names);
  if (statsErr) {
    if (debug_) util::Logf("mongodb: db stats: {}", statsErr);
    return {{}, statsErr};
  }
  out.push_back(services::MakeSample("mongodb.databases.count", ts, databases));
  out.push_back(services::MakeSample("mongodb.collections.count", ts, collections));
  out.push_back(services::MakeSample("mongodb.objects.count", ts, objects));
  // With no object the average is 0, not a division by zero.
  out.push_back(services::MakeSample("mongodb.objects.avgsize", ts, objects > 0 ? dataSize / objects : 0));
  out.push_back(services::MakeSample("mongodb.datasize", ts, dataSize));

  // A failure here, for example on a standalone server, is not an error: it only means no lag
  // samples.
  const bool rs = !command("admin", "replSetGetStatus", &reply);
  if (rs) {
    services::Samples lags = LagSamples(Members(&reply), ts, &slaves_);
    out.insert(out.end(), lags.begin(), lags.end());
  }
  // Destroyed in both cases, since command initialised the reply either way.
  bson_destroy(&reply);
  return {std::move(out), {}};
}

std::pair<services::Graphs, util::Error> connection::GetGraphs(const std::string& name) {
  using services::linesGraph;
  using services::NoNeg;
  using services::perSecLinesGraph;
  using services::perSecStackedAreaGraph;
  using services::stackedAreaGraph;
  services::Graphs g = {
      NoNeg(perSecStackedAreaGraph(name, "OpCounters",
                                   {"mongodb.opcounters.insert", "mongodb.opcounters.query",
                                    "mongodb.opcounters.update", "mongodb.opcounters.delete",
                                    "mongodb.opcounters.getmore", "mongodb.opcounters.command"})),
      NoNeg(perSecStackedAreaGraph(name, "Asserts",
                                   {"mongodb.asserts.regular", "mongodb.asserts.warning", "mongodb.asserts.msg",
                                    "mongodb.asserts.user"})),
      linesGraph(name, "Memory Usage", {"mongodb.mem.virtual", "mongodb.mem.mapped", "mongodb.mem.resident"}),
      linesGraph(name, "Open Connections", {"mongodb.connections.current"}),
      stackedAreaGraph(name, "Lock Queue", {"mongodb.locks.readers", "mongodb.locks.writers"}),
      NoNeg(perSecLinesGraph(name, "Requests Per Second", {"mongodb.network.requests"})),
      linesGraph(name, "Data Size", {"mongodb.datasize"}),
      linesGraph(name, "Counts", {"mongodb.objects.count", "mongodb.collections.count", "mongodb.databases.count"}),
      linesGraph(name, "Average Object Size", {"mongodb.objects.avgsize"}),
  };
  // Drawn only from two other members on; one lag is left without a graph.
  if (slaves_.size() > 1) g.push_back(linesGraph(name, "Replication Lag", slaves_));
  // The nine fixed graphs always come first, and the lag graph is appended last when present.
  return {std::move(g), {}};
}

}  // namespace mongodb

namespace services {

// The client and its ping happen here, so a bad address or unreachable server surfaces as the
// monitor's construction error.
MonitorOrError MakeMonitor(const models::ServiceConfig_MongoDB& c) {
  auto [m, err] = mongodb::Connect(c.Address, c.Username, c.Password);
  return {std::move(m), std::move(err)};
}

}  // namespace services
