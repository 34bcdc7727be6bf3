// What the monitors make of the texts their services send: INFO replies,
// CSV statistics pages, PHP-FPM status bodies, Docker engine answers, URL
// rewrites, and the graph builders they share. Literal inputs, no servers.
#include <gtest/gtest.h>

#include <limits>
#include <map>
#include <set>

#include "models/patterns.h"
#include "services/csv.h"
#include "services/docker/docker.h"
#include "services/haproxy/haproxy.h"
#include "services/httpurl/httpurl.h"
#include "services/json_body.h"
#include "services/memcache/memcache.h"
#include "services/phpfpm/phpfpm.h"
#include "services/redis/client.h"
#include "services/redis/redis.h"
#include "services/service_impl.h"
#include "util/log.h"
#include "util/utf8.h"

namespace {

// Keys samples by metric name so tests can look values up. A metric that appears twice keeps its
// last value, and operator[] on an absent key gives 0, so tests use count() when absence matters.
std::map<std::string, double> byMetric(const services::Samples& samples) {
  std::map<std::string, double> out;
  for (const auto& s : samples) out[s.Metric] = s.Datapoint.Value;
  return out;
}

// Log capture tied to a scope: the constructor starts it and the destructor stops it, so every
// exit from a test ends the capture, a failed ASSERT included.
struct LogCapture {
  LogCapture() { util::log::StartCapture(); }
  ~LogCapture() { util::log::StopCapture(); }
  // True only for a captured line equal to the whole argument. A line that merely contains the
  // text does not match, so expected messages must be given in full.
  bool Has(const std::string& line) const {
    for (const auto& l : util::log::Captured())
      if (l == line) return true;
    return false;
  }
};

// ---- graph builders ----

TEST(GraphBuilders, EachBuilderSetsItsTypesAndNamesTheService) {
  // One row per builder: its function, and the GraphType, Interval, PlotType and NoNeg values the
  // built graph must carry.
  struct Case {
    const char* name;
    models::Graph (*build)(const std::string&, const std::string&, const std::vector<std::string>&);
    std::uint64_t gtype, interval, ptype;
    bool noneg;
  };
  // In the table, the per-second builders set GraphType and Interval to 1, the stacked ones set
  // PlotType to 1, and only the two noNeg builders set NoNeg.
  const Case cases[] = {
      {"lines", services::linesGraph, 0, 0, 0, false},
      {"stacked", services::stackedAreaGraph, 0, 0, 1, false},
      {"perSecLines", services::perSecLinesGraph, 1, 1, 0, false},
      {"perSecStacked", services::perSecStackedAreaGraph, 1, 1, 1, false},
      {"noNegPerSecLines", services::noNegPerSecLinesGraph, 1, 1, 0, true},
      {"noNegPerSecStacked", services::noNegPerSecStackedAreaGraph, 1, 1, 1, true},
  };
  for (const auto& c : cases) {
    // Two metrics are passed so that the Metrics[1] check shows order is kept, and the loop shows
    // the source name is stamped on every metric, not just the first.
    models::Graph g = c.build("web-1", "Title", {"a.b", "c.d"});
    EXPECT_EQ(g.Id, 0u) << c.name;
    EXPECT_EQ(g.DashId, 0u) << c.name;
    EXPECT_EQ(g.GraphType, c.gtype) << c.name;
    EXPECT_EQ(g.Interval, c.interval) << c.name;
    EXPECT_EQ(g.PlotType, c.ptype) << c.name;
    EXPECT_EQ(g.NoNeg, c.noneg) << c.name;
    EXPECT_EQ(g.Name, "Title") << c.name;
    ASSERT_EQ(g.Metrics.size(), 2u) << c.name;
    EXPECT_EQ(g.Metrics[1].Metric, "c.d") << c.name;
    for (const auto& m : g.Metrics) {
      EXPECT_EQ(m.Source, "web-1") << c.name;
      EXPECT_EQ(m.SourceType, 0u) << c.name;
      EXPECT_EQ(m.CombineType, 0u) << c.name;
      EXPECT_TRUE(m.Thresholds.empty()) << c.name;
    }
    EXPECT_TRUE(g.IsValid(false)) << c.name;
  }
  // NoNeg applied to a per-second lines graph must give the same graph that noNegPerSecLinesGraph
  // builds directly.
  EXPECT_EQ(services::NoNeg(services::perSecLinesGraph("s", "t", {"m"})),
            services::noNegPerSecLinesGraph("s", "t", {"m"}));
}

// ---- Redis ----

TEST(RedisInfo, SamplesOfAnInfoReply) {
  LogCapture log;
  // The reply mixes CRLF line ends, a blank line and # section headings. used_memory holds text,
  // connected_clients appears twice, db1 has no comma after its key count, and dbx is not a
  // numbered database line.
  const std::string reply =
      "# Server\r\nredis_version:7.0.15\r\n\r\n# Stats\r\nexpired_keys:4\r\nevicted_keys:0\r\nused_memory:abc\r\n"
      "connected_clients:2\r\ntotal_commands_processed:99\r\nkeyspace_hits:3\r\nkeyspace_misses:1\r\n"
      "# Keyspace\r\ndb0:keys=3,expires=0,avg_ttl=0\r\ndb2:keys=4,expires=1,avg_ttl=0\r\ndb1:keys=5\r\n"
      "dbx:keys=9,expires=0\r\nconnected_clients:5\r\n";
  auto samples = redis::SamplesFromInfo(redis::ParseInfo(reply), 77);
  auto m = byMetric(samples);
  EXPECT_EQ(m.count("redis.memory.used"), 0u) << "an unparsable value is left out";
  // Either of two message wordings is accepted; both name the bad value, its key and the parse
  // failure.
  EXPECT_TRUE(log.Has("redis: bad stat value \"abc\" for key \"used_memory\": parsing \"abc\": invalid syntax") ||
              log.Has("redis: bad stat value \"abc\" for key \"used_memory\": strconv.ParseUint: parsing \"abc\": "
                      "invalid syntax"));
  // Worked: db0 keys=3 plus db2 keys=4 gives 7. db1:keys=5 and dbx:keys=9 add nothing.
  EXPECT_EQ(m["redis.items.current"], 7) << "db1 lacks the comma, dbx is no database";
  EXPECT_EQ(m["redis.connections.current"], 5) << "the last of a repeated name wins";
  EXPECT_EQ(m["redis.commands.total"], 99);
  // Seven samples come out of this reply, and the expired-key count comes first.
  EXPECT_EQ(samples.size(), 7u);
  EXPECT_EQ(samples[0].Metric, "redis.keys.expired");
  for (const auto& s : samples) EXPECT_EQ(s.Datapoint.Timestamp, 77u);

  // A reply with no database lines yields no items metric at all, rather than a 0.
  auto no_db = redis::SamplesFromInfo(redis::ParseInfo("keyspace_hits:1\n"), 1);
  EXPECT_EQ(byMetric(no_db).count("redis.items.current"), 0u);
}

TEST(RedisInfo, AuthIsOneBulkString) {
  // AUTH goes out as a two-element RESP array with the password's byte length in front ($15: "a b"
  // is 3, CRLF 2, FLUSHALL 8, CRLF 2). The embedded CRLF and the second command therefore stay
  // part of the password.
  EXPECT_EQ(redis::AuthCommand("a b\r\nFLUSHALL\r\n"), "*2\r\n$4\r\nAUTH\r\n$15\r\na b\r\nFLUSHALL\r\n\r\n");
}

// ---- memcached ----

TEST(MemcacheStats, MissingAndBadStatisticsAreSkipped) {
  LogCapture log;
  // Only the two non-negative integers become samples; the negative value and the fraction are
  // both left out.
  std::map<std::string, std::string> stats = {{"curr_items", "3"}, {"bytes", "-1"}, {"get_hits", "1.5"},
                                              {"cmd_get", "10"}};
  auto m = byMetric(memcache::SamplesFromStats(stats, 5));
  EXPECT_EQ(m.size(), 2u);
  EXPECT_EQ(m["memcache.items.current"], 3);
  EXPECT_EQ(m["memcache.commands.get"], 10);
  // Only the log line for "-1" is checked; the fraction is left out of the samples, which the size
  // check above confirms.
  EXPECT_TRUE(log.Has("memcache: bad stat value \"-1\" for key \"bytes\": parsing \"-1\": invalid syntax"));
}

// ---- CSV ----

TEST(CsvReader, RecordsAndErrors) {
  // Each case gives the input, the records expected in order, and what the next Read must return
  // after them.
  struct Case {
    std::string text;
    std::vector<std::vector<std::string>> records;
    std::string error;  // part of the error after the records, "" = clean end
  };
  const Case cases[] = {
      {"a,b,\r\n1,\"x,\"\"y\"\"\",\n\n", {{"a", "b", ""}, {"1", "x,\"y\"", ""}}, ""},
      {"# pxname,svname\nweb,FRONTEND\n", {{"# pxname", "svname"}, {"web", "FRONTEND"}}, ""},
      {"a,b\n\"multi\nline\",2\n", {{"a", "b"}, {"multi\nline", "2"}}, ""},
      {"a,b\nc\n", {{"a", "b"}}, "record on line 2: wrong number of fields"},
      {"a,b\nc\"d,e\n", {{"a", "b"}}, "bare \" in non-quoted-field"},
      {"a,b\n\"c\"d,e\n", {{"a", "b"}}, "extraneous or missing \" in quoted-field"},
      {"a,b\n\"open,e\n", {{"a", "b"}}, "extraneous or missing \" in quoted-field"},
      {"", {}, ""},
  };
  for (const auto& c : cases) {
    services::CsvReader r(c.text);
    std::vector<std::string> rec;
    for (const auto& want : c.records) {
      // Read fills rec and returns an Error that is false on success, so each expected record must
      // arrive before the end.
      ASSERT_FALSE(r.Read(&rec)) << c.text;
      EXPECT_EQ(rec, want) << c.text;
    }
    util::Error e = r.Read(&rec);
    if (c.error.empty()) {
      // A clean end is reported as the kEndOfInput error value, not as an empty error.
      EXPECT_EQ(e, services::CsvReader::kEndOfInput) << c.text << ": " << e.Message();
    } else {
      // Errors are matched by substring, so any position or prefix in the message does not matter.
      EXPECT_NE(e.Message().find(c.error), std::string::npos) << c.text << ": " << e.Message();
    }
  }
}

// ---- HAProxy ----

std::string header(std::size_t fields) {
  // The header has n fields: "# pxname" followed by f1 to f(n-1). The parser judges the page by
  // this first field and the field count.
  std::string h = "# pxname";
  for (std::size_t i = 1; i < fields; i++) h += ",f" + std::to_string(i);
  return h + "\n";
}

// A row of n fields: name, kind, then column c holding c (HTTP columns empty when !http).
std::string row(const std::string& name, const std::string& kind, std::size_t n, bool http) {
  // The first field is the name and the second the kind. Every later field holds its own column
  // index, so a sample's value shows which column was read.
  std::string r = name + "," + kind;
  for (std::size_t c = 2; c < n; c++) {
    r += ",";
    // The comma is added before skipping, so empty columns keep the row's field count equal to the
    // header's.
    if (!http && c >= 39 && c <= 44) continue;
    if (c == 8) continue;  // bytes in: empty, counts 0
    r += std::to_string(c);
  }
  return r + "\n";
}

TEST(HAProxyCsv, FrontAndBackEndsByHeaderWidth) {
  struct Case {
    std::size_t width;
    std::size_t be_http_samples;  // samples of an HTTP back end
    std::size_t be_tcp_samples;
    std::size_t be_http_timings;  // metrics in the HTTP back end's Timings graph (0: no graph)
  };
  const Case cases[] = {
      {52, 15 + 6, 15, 0},
      {55, 15 + 6, 15, 0},  // no column 58 or 60: no sample, no flag
      {59, 15 + 6 + 1, 15 + 1, 1},
      {62, 15 + 6 + 2, 15 + 1, 2},
  };
  for (const auto& c : cases) {
    // Four rows: a front end with a dot in its name, an HTTP back end, a server row under it, and
    // a back end whose HTTP columns are empty.
    const std::string csv = header(c.width) + row("http-in.public", "FRONTEND", c.width, true) +
                            row("web", "BACKEND", c.width, true) + row("web", "srv1", c.width, true) +
                            row("db", "BACKEND", c.width, false);
    haproxy::hapInfo info;
    auto [samples, err] = haproxy::hapGetCSV(csv, &info);
    ASSERT_FALSE(err) << c.width << ": " << err.Message();
    std::size_t fe = 0, be_web = 0, be_db = 0;
    for (const auto& s : samples) {
      // Metric names end in a fe- or be- prefix plus the proxy name with its dot dropped, so
      // "http-in.public" becomes "http-inpublic".
      if (s.Metric.ends_with(":fe-http-inpublic")) fe++;
      if (s.Metric.ends_with(":be-web")) be_web++;
      if (s.Metric.ends_with(":be-db")) be_db++;
    }
    // The front end gives 13 samples at every width: 7, plus 6 for its HTTP columns.
    EXPECT_EQ(fe, 7u + 6u) << c.width;
    EXPECT_EQ(be_web, c.be_http_samples) << c.width;
    EXPECT_EQ(be_db, c.be_tcp_samples) << c.width;
    EXPECT_EQ(samples.size(), fe + be_web + be_db) << "the server row gives nothing";
    auto m = byMetric(samples);
    EXPECT_EQ(m["hap.bytes_in:fe-http-inpublic"], 0) << "an empty field counts 0";
    // The value 4 shows that sessions is read from column 4, since row() writes each column's
    // index into it.
    EXPECT_EQ(m["hap.sessions:be-web"], 4);

    auto graphs = haproxy::makeGraphs("lb", info);
    std::vector<std::string> titles;
    for (const auto& g : graphs) titles.push_back(g.Name);
    auto timings = std::find(titles.begin(), titles.end(), "BE web - Timings");
    EXPECT_EQ(timings != titles.end(), c.be_http_timings > 0) << c.width;
    if (timings != titles.end()) { EXPECT_EQ(graphs[timings - titles.begin()].Metrics.size(), c.be_http_timings); }
    // No HTTP Responses graph is made for db, whose HTTP columns were empty.
    EXPECT_EQ(std::count(titles.begin(), titles.end(), "BE db - HTTP Responses"), 0);
    // Titles keep the dot that metric names drop.
    EXPECT_EQ(titles.front(), "FE http-in.public - Sessions") << "titles keep the full name";
    for (const auto& g : graphs) {
      // Every graph of GraphType 1 must also have NoNeg set.
      if (g.GraphType == 1) { EXPECT_TRUE(g.NoNeg) << g.Name; }
    }
  }
}

TEST(HAProxyCsv, BadPagesFail) {
  struct Case {
    std::string csv;
    std::string error;
  };
  // Cases: empty input; a header one field short of 52; a header whose first field lacks "# "
  // (substr(8) skips the 8 bytes of "# pxname"); and a data row with only two fields.
  const Case cases[] = {
      {"", "end of input"},
      {header(51), "bad header for HAProxy csv stats"},
      {"pxname" + header(52).substr(8), "bad header for HAProxy csv stats"},
      {header(52) + "web,FRONTEND\n", "wrong number of fields"},
  };
  for (const auto& c : cases) {
    haproxy::hapInfo info;
    auto [samples, err] = haproxy::hapGetCSV(c.csv, &info);
    ASSERT_TRUE(err) << c.error;
    EXPECT_NE(err.Message().find(c.error), std::string::npos) << err.Message();
    EXPECT_TRUE(samples.empty());
    // On any failure both the samples and the info stay empty.
    EXPECT_TRUE(info.feInfo.empty() && info.beInfo.empty());
  }
}

TEST(HAProxyCsv, GraphOrderAndNames) {
  const std::size_t w = 52;
  haproxy::hapInfo info;
  auto [samples, err] = haproxy::hapGetCSV(
      header(w) + row("b", "FRONTEND", w, false) + row("a", "FRONTEND", w, false) + row("c", "BACKEND", w, false),
      &info);
  ASSERT_FALSE(err);
  auto graphs = haproxy::makeGraphs("lb", info);
  // 14 graphs: 4 for each front end without HTTP columns and 6 for the back end.
  ASSERT_EQ(graphs.size(), 4u + 4u + 6u);
  // Front ends are ordered by name, not by row order: "a" comes first although "b" came first in
  // the page.
  EXPECT_EQ(graphs[0].Name, "FE a - Sessions");
  EXPECT_EQ(graphs[4].Name, "FE b - Sessions");
  EXPECT_EQ(graphs[8].Name, "BE c - Queue Size");
  // Names are cut to 32 bytes.
  EXPECT_EQ(haproxy::hapFixName(std::string(40, 'x')), std::string(32, 'x'));
  // In this example the space and the non-ASCII bytes are dropped, while letters, digits, the
  // underscore and the hyphen stay.
  EXPECT_EQ(haproxy::hapFixName("h\xc3\xa9llo w_1-2"), "hllow_1-2");
}

// A proxy name too long for the titles is cut, never the ending that names
// the graph, and never inside a character: the graphs of one proxy keep
// distinct titles within the limit.
TEST(HAProxyCsv, LongProxyNamesKeepDistinctTitles) {
  const std::string euro = "\xe2\x82\xac", smile = "\xf0\x9f\x98\x80";
  // Plain names of 61 and 200 bytes, then 61 two-byte characters.
  std::vector<std::string> names = {std::string(61, 'x'), std::string(200, 'y')};
  std::string wide;
  for (int i = 0; i < 61; ++i) wide += "\xc3\xa9";
  names.push_back(wide);
  // Four- and three-byte characters falling at every place of the cut.
  for (std::size_t lead = 0; lead < 4; ++lead) {
    std::string n(lead, 'a');
    // lead shifts where the cut falls by one byte at a time, across 35 pairs of a four-byte and a
    // three-byte character.
    for (int i = 0; i < 35; ++i) n += smile + euro;
    names.push_back(n);
  }
  for (const std::string& px : names) {
    haproxy::hapInfo info;
    // A front end with one flag set and a back end with all three set; the test expects 5
    // front-end and 8 back-end graphs from them.
    info.feInfo[px] = {"fe-x", true, false, false};
    info.beInfo[px] = {"be-x", true, true, true};
    const auto graphs = haproxy::makeGraphs("lb", info);
    ASSERT_EQ(graphs.size(), 5u + 8u);
    std::set<std::string> titles;
    for (const auto& g : graphs) {
      EXPECT_TRUE(util::utf8::Valid(g.Name)) << g.Name;
      EXPECT_LE(util::utf8::Count(g.Name), models::kGraphTitleMax) << g.Name;
      EXPECT_TRUE(models::MatchesGraphTitlePattern(g.Name)) << g.Name;
      EXPECT_TRUE(titles.insert(g.Name).second) << "two graphs titled " << g.Name;
      // Every name here is too long, so each title carries the ellipsis right before " - ".
      EXPECT_NE(g.Name.find("\u2026 - "), std::string::npos) << g.Name;
      // The kept part of the name is its beginning.
      const std::string kept = g.Name.substr(3, g.Name.find("\u2026") - 3);
      EXPECT_EQ(px.compare(0, kept.size(), kept), 0) << g.Name;
    }
    // Expected endings in graph order: five for the front end, then eight for the back end.
    const char* endings[] = {"Sessions",      "Session Rate", "Network Usage", "Errors",        "HTTP Responses",
                             "Queue Size",    "Sessions",     "Session Rate",  "Network Usage", "Errors",
                             "Servers",       "HTTP Responses", "Timings"};
    for (std::size_t i = 0; i < graphs.size(); ++i) {
      EXPECT_EQ(graphs[i].Name.substr(0, 3), i < 5 ? "FE " : "BE ") << graphs[i].Name;
      EXPECT_TRUE(graphs[i].Name.ends_with(std::string(" - ") + endings[i])) << graphs[i].Name;
    }
  }
  // A name that fits is kept whole, up to the limit exactly.
  haproxy::hapInfo info;
  // Worked: "FE  - HTTP Responses" is 20 bytes, so fits is 44 'z' and the full title is exactly 64
  // characters.
  const std::string fits(64 - std::string("FE  - HTTP Responses").size(), 'z');
  info.feInfo[fits] = {"fe-z", true, false, false};
  const auto graphs = haproxy::makeGraphs("lb", info);
  // back() is the HTTP Responses graph, the longest ending among the front end's graphs, so it is
  // the one that reaches the limit.
  EXPECT_EQ(graphs.back().Name, "FE " + fits + " - HTTP Responses");
}

TEST(HAProxyCreate, CsvUrls) {
  struct Case {
    std::string url, csv, error;
  };
  // ";csv" is appended to the path, before any query. An empty path becomes "/", and a path that
  // already ends in ";csv" is left as it is.
  const Case cases[] = {
      {"http://192.0.2.10:8080", "http://192.0.2.10:8080/;csv", ""},
      {"http://192.0.2.10:8080/haproxy?stats", "http://192.0.2.10:8080/haproxy?stats;csv", ""},
      {"http://192.0.2.10/stats;csv", "http://192.0.2.10/stats;csv", ""},
      {"http://192.0.2.10?stats", "http://192.0.2.10/;csv?stats", ""},  // empty path with a query
      {"ftp://192.0.2.10", "", "bad scheme for URL: ftp"},
      {"http://[::1", "", "parse"},
  };
  for (const auto& c : cases) {
    auto [m, err] = haproxy::Create(c.url);
    if (!c.error.empty()) {
      ASSERT_TRUE(err) << c.url;
      EXPECT_NE(err.Message().find(c.error), std::string::npos) << err.Message();
      continue;
    }
    ASSERT_FALSE(err) << c.url << ": " << err.Message();
    EXPECT_EQ(m->CsvURL(), c.csv);
  }
}

// ---- PHP-FPM ----

TEST(PhpFpm, StatusUrlAsksForJson) {
  // json= is always the last query parameter. An existing json value is removed, a bare "full"
  // gains "=", and other parameters keep their encoding.
  const std::pair<std::string, std::string> cases[] = {
      {"http://127.0.0.1/status", "http://127.0.0.1/status?json="},
      {"http://127.0.0.1/status?full", "http://127.0.0.1/status?full=&json="},
      {"http://127.0.0.1/status?json=1&a=b+c", "http://127.0.0.1/status?a=b+c&json="},
  };
  for (const auto& [in, want] : cases) {
    auto [m, err] = phpfpm::Create(in);
    ASSERT_FALSE(err) << in;
    EXPECT_EQ(m->URL(), want);
  }
}

TEST(PhpFpm, FiveSamplesWhateverTheBody) {
  struct Case {
    std::string body;
    std::vector<double> want;  // accept, pending, idle, active, slow
    bool fails;
  };
  const Case cases[] = {
      {R"({"accepted conn": 12, "listen queue": 0, "idle processes": 3, "active processes": 1, "slow requests": 0})",
       {12, 0, 3, 1, 0}, false},
      {"{}", {0, 0, 0, 0, 0}, false},
      {R"({"accepted conn": "12", "idle processes": 2} trailing)", {0, 0, 2, 0, 0}, false},
      {"<html>404</html>", {}, true},
      {"[1,2]", {}, true},
  };
  for (const auto& c : cases) {
    auto [samples, err] = phpfpm::SamplesFromBody(c.body);
    ASSERT_EQ(static_cast<bool>(err), c.fails) << c.body << ": " << err.Message();
    if (c.fails) continue;
    auto m = byMetric(samples);
    ASSERT_EQ(samples.size(), 5u);
    EXPECT_EQ(m["phpfpm.request-accept.count"], c.want[0]) << c.body;
    EXPECT_EQ(m["phpfpm.request-pending.count"], c.want[1]) << c.body;
    EXPECT_EQ(m["phpfpm.process.count.idle"], c.want[2]) << c.body;
    EXPECT_EQ(m["phpfpm.process.count.active"], c.want[3]) << c.body;
    EXPECT_EQ(m["phpfpm.request-slow.count"], c.want[4]) << c.body;
  }
}

// ---- HTTP URL ----

TEST(HttpUrl, StatusClassesLengthAndTime) {
  struct Case {
    long status;
    int cls;  // 1..5, 0 = none
  };
  // 600 and 99 lie outside the 100–599 classes, so no class flag is set.
  const Case cases[] = {{100, 1}, {204, 2}, {302, 3}, {404, 4}, {503, 5}, {600, 0}, {99, 0}};
  for (const auto& c : cases) {
    util::http::Response r;
    r.status = c.status;
    r.body_bytes = 42;
    // 1500 µs must come out as 1.5: the time sample is in milliseconds.
    r.header_time = std::chrono::microseconds(1500);
    auto samples = httpurl::SamplesFromResponse(r, 9);
    ASSERT_EQ(samples.size(), 7u);
    // The first five samples are the 1xx to 5xx flags in order; at most one of them is 1.
    for (int i = 0; i < 5; i++) EXPECT_EQ(samples[i].Datapoint.Value, c.cls == i + 1 ? 1 : 0) << c.status;
    EXPECT_EQ(samples[5].Metric, "http.response.length");
    EXPECT_EQ(samples[5].Datapoint.Value, 42);
    EXPECT_EQ(samples[6].Metric, "http.response.time");
    EXPECT_DOUBLE_EQ(samples[6].Datapoint.Value, 1.5);
  }
}

TEST(HttpUrl, UserAgentIsAlwaysKorvane) {
  models::ServiceConfig_HttpURL cfg;
  cfg.URL = "http://127.0.0.1/";
  cfg.Method = "GET";
  // X-A appears twice, and user-agent is written in lower case.
  cfg.Header = {{"X-A", "1"}, {"user-agent", "curl"}, {"X-A", "2"}};
  auto req = httpurl::BuildRequest(cfg);
  // A configured user agent is dropped whatever its case. Repeated headers stay in order, and a
  // fixed User-Agent is appended last.
  std::vector<util::http::Header> want = {{"X-A", "1"}, {"X-A", "2"}, {"User-Agent", "Korvane"}};
  EXPECT_EQ(req.headers, want);
}

// ---- Docker ----

TEST(DockerSamples, CountsSizesAndUsage) {
  docker::DiskUsage du;
  du.LayersSize = 1000;
  du.Images = {{2, 500, 200}, {0, 300, 100}, {1, -1, 50}};
  // "weird" is no known state and gets a metric of its own. The expected sizes are running plus
  // paused (10+5=15) for used and exited plus weird (20+1=21) for reclaimable.
  du.Containers = {{"a", "running", 10}, {"b", "exited", 20}, {"c", "paused", 5}, {"d", "weird", 1}};
  docker::VolumeSummary active, dead, bare;
  active.UsageData = docker::VolumeUsage{100, 2};
  dead.UsageData = docker::VolumeUsage{-1, 0};
  // bare has no UsageData. dead and bare are both counted inactive, and only active's 100 bytes
  // count as used.
  du.Volumes = {active, dead, bare};

  docker::StatsJSON s1;
  s1.cpu_stats.cpu_usage.total_usage = 300;
  s1.precpu_stats.cpu_usage.total_usage = 200;
  s1.cpu_stats.system_cpu_usage = 2000;
  s1.precpu_stats.system_cpu_usage = 1000;
  // Worked: (300-200)/(2000-1000)=0.1, times 5 CPUs, times 100, gives 50.
  s1.cpu_stats.online_cpus = 5;  // 100/1000 * 5 * 100 = 50
  s1.memory_stats.usage = 64;
  s1.pids_stats.current = 3;
  // Read and write are matched whatever their case; Sync and Total are not counted.
  s1.blkio_stats.io_service_bytes_recursive = {{"Read", 7}, {"WRITE", 9}, {"Sync", 100}, {"Total", 100}};
  // Network bytes are summed over interfaces: rx 1+10=11, tx 2+20=22.
  s1.networks = {{"eth0", {1, 2}}, {"eth1", {10, 20}}};
  docker::StatsJSON s2;
  s2.cpu_stats.cpu_usage.total_usage = 400;
  s2.precpu_stats.cpu_usage.total_usage = 100;
  s2.cpu_stats.system_cpu_usage = 1200;
  s2.precpu_stats.system_cpu_usage = 1000;
  s2.cpu_stats.cpu_usage.percpu_usage = {1};  // online_cpus 0: one entry -> 300/200 * 1 * 100 = 150
  // The nullopt entries add nothing: the CPU percent of 100 is the mean of 50 and 150 over the two
  // stats present.
  std::vector<std::optional<docker::StatsJSON>> stats = {s1, std::nullopt, s2, std::nullopt};

  auto samples = docker::SamplesFrom(du, stats, 3);
  auto m = byMetric(samples);
  // 24 fixed metrics, plus one for the unknown container state.
  EXPECT_EQ(samples.size(), 25u) << "24 and one for the unknown state";
  EXPECT_EQ(m["docker.images.count.active"], 2);
  EXPECT_EQ(m["docker.images.count.inactive"], 1);
  EXPECT_EQ(m["docker.images.size.used"], 300);
  EXPECT_EQ(m["docker.images.size.reclaimable"], 700);
  EXPECT_EQ(m["docker.containers.count.running"], 1);
  EXPECT_EQ(m["docker.containers.count.dead"], 0);
  EXPECT_EQ(m["docker.containers.count.weird"], 1);
  EXPECT_EQ(m["docker.containers.size.used"], 15);
  EXPECT_EQ(m["docker.containers.size.reclaimable"], 21);
  EXPECT_EQ(m["docker.volumes.count.active"], 1);
  EXPECT_EQ(m["docker.volumes.count.inactive"], 2);
  EXPECT_EQ(m["docker.volumes.size.used"], 100);
  EXPECT_EQ(m["docker.volumes.size.reclaimable"], 0);
  EXPECT_EQ(m["docker.usage.cpu-used.percent"], 100);
  EXPECT_EQ(m["docker.usage.memory"], 64);
  EXPECT_EQ(m["docker.usage.net.rx.bytes"], 11);
  EXPECT_EQ(m["docker.usage.net.tx.bytes"], 22);
  EXPECT_EQ(m["docker.usage.disk.read"], 7);
  EXPECT_EQ(m["docker.usage.disk.write"], 9);
  EXPECT_EQ(m["docker.usage.process-count"], 3);

  docker::StatsJSON idle;  // counters that did not grow: 0, still in the divisor
  // With both deltas zero the result is 0, not a division by zero.
  EXPECT_EQ(docker::calculateCPUPercent(idle), 0);
  // With no input, all 24 fixed metrics are still sent, each with value 0.
  auto empty = docker::SamplesFrom(docker::DiskUsage{}, {}, 3);
  EXPECT_EQ(empty.size(), 24u);
  for (const auto& s : empty) EXPECT_EQ(s.Datapoint.Value, 0) << s.Metric;
}

TEST(DockerSamples, SizesAtTheEdgesOfTheEnginesIntegersAddUp) {
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  docker::DiskUsage du;
  du.LayersSize = kMax;
  // The expected totals, 3·max and -2·max, lie beyond the int64 range, so these checks fail if the
  // sums wrap around.
  du.Images = {{1, kMax, -kMax}, {1, kMax, 0}};
  du.Containers = {{"a", "running", kMax}, {"b", "running", kMax}};
  // Two empty stats entries: only the sizes matter here.
  auto samples = docker::SamplesFrom(du, std::vector<std::optional<docker::StatsJSON>>(2), 3);
  std::map<std::string, double> m;
  for (const auto& s : samples) m[s.Metric] = s.Datapoint.Value;
  const double max = static_cast<double>(kMax);
  EXPECT_DOUBLE_EQ(m["docker.images.size.used"], 3 * max);
  EXPECT_DOUBLE_EQ(m["docker.images.size.reclaimable"], -2 * max);
  EXPECT_DOUBLE_EQ(m["docker.containers.size.used"], 2 * max);
}

}  // namespace
