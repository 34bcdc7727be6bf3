/*
 * Collects Elasticsearch figures over HTTP and describes their graphs. A Connection settles its
 * mode at construction from which of index and node is set. CollectData fetches that mode's
 * records through getRecord, which GETs a URL with _getBody on the one shared client, checks for
 * an error answer and decodes the JSON. The *ToSamples converters then append timestamped samples
 * under es., esix. or esn. names. In cluster mode the node-count form just seen is kept in is2x_,
 * so GetGraphs can draw the matching Nodes graph; the index and node graph sets share their cache
 * and merge graphs.
 */
#include "services/elasticsearch/elasticsearch.h"

#include <algorithm>
#include <cctype>

#include "util/json.h"
#include "util/percent.h"

namespace elasticsearch {
namespace {

// Lower-cases through unsigned char, so bytes above 127 never reach tolower as negative values.
std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

// The address is placed after the scheme as it stands, so it must not carry a scheme of its own.
std::string baseUrl(const std::string& address, bool https) { return (https ? "https://" : "http://") + address; }

// Every failure yields a default T. A transport or error-answer failure returns rec before
// anything is decoded into it, and a decode failure discards the partly filled record.
template <class T>
std::pair<T, util::Error> getRecord(const std::string& url, const std::string& user, const std::string& pass) {
  T rec;
  auto [body, err] = _getBody(url, user, pass);
  if (err) return {rec, err};
  if (util::Error e = util::json::Decode(body, &rec)) return {T{}, e};
  return {rec, {}};
}

// Integer figures become doubles in the sample, so values above 2^53 lose precision.
services::Sample sample(const char* metric, std::uint64_t ts, std::int64_t v) {
  return services::MakeSample(metric, ts, static_cast<double>(v));
}

// The 14 index figures with the metric prefix ("esix." or "esn.").
void appendIndexFigures(services::Samples* out, const std::string& prefix, std::uint64_t ts,
                        const indexStatsPrimaries& p) {
  // Name and value pairs in sample order; prefix + name gives, for example, "esix." + "docs" =
  // "esix.docs".
  const std::pair<const char*, std::int64_t> figures[] = {
      {"docs", p.Docs.Count},
      {"docs-deleted", p.Docs.Deleted},
      {"store.size", p.Store.SizeInBytes},
      {"index.total", p.Indexing.IndexTotal},
      {"query.total", p.Search.QueryTotal},
      {"merge.total", p.Merges.Total},
      {"query-cache.size", p.QueryCache.MemorySizeInBytes},
      {"query-cache.hits", p.QueryCache.HitCount},
      {"query-cache.misses", p.QueryCache.MissCount},
      {"fielddata.mem.size", p.FieldData.MemorySizeInBytes},
      {"segments", p.Segments.Count},
      {"request-cache.size", p.RequestCache.MemorySizeInBytes},
      {"request-cache.hits", p.RequestCache.HitCount},
      {"request-cache.misses", p.RequestCache.MissCount},
  };
  for (const auto& [name, v] : figures) out->push_back(services::MakeSample(prefix + name, ts, static_cast<double>(v)));
}

}  // namespace

const util::http::Client& HttpClient() {
  // A function-local static is built once, on the first call, and C++ makes that construction
  // thread-safe, so every monitor and thread shares this client.
  static const util::http::Client client([] {
    util::http::ClientOptions o;
    o.timeout = std::chrono::seconds(5);
    o.connect_timeout = std::chrono::seconds(5);
    o.verify_tls = true;
    return o;
  }());
  return client;
}

Connection::Connection(std::string address, std::string index, std::string node, bool https, std::string user,
                       std::string pass)
    : address_(std::move(address)),
      index_(std::move(index)),
      node_(std::move(node)),
      https_(https),
      user_(std::move(user)),
      pass_(std::move(pass)) {
  // Index alone gives index mode and node alone gives node mode; both set or both empty fall back
  // to cluster mode.
  if (!index_.empty() && node_.empty()) what_ = kIndex;
  else if (index_.empty() && !node_.empty()) what_ = kNode;
  else what_ = kCluster;
}

std::unique_ptr<Connection> Connect(const std::string& address, const std::string& index, const std::string& node,
                                    bool https, const std::string& user, const std::string& pass) {
  return std::make_unique<Connection>(address, index, node, https, user, pass);
}

util::Error checkESError(std::string_view body) {
  esError e;
  // A body that does not decode as an error answer, or whose status is 0 or absent (as in an
  // ordinary stats record), counts as no error.
  if (util::json::Decode(body, &e) || e.Status == 0) return {};
  // A nonzero status with no reason, such as 401, gives "error, status code 401".
  if (e.Error.Reason.empty()) return util::Error::Format("error, status code {}", e.Status);
  return util::Error::New(e.Error.Reason);
}

std::pair<std::string, util::Error> _getBody(const std::string& url, const std::string& user,
                                             const std::string& pass) {
  util::http::Request req;
  req.url = url;
  req.user = user;
  req.password = pass;
  util::http::Response resp;
  if (util::Error e = HttpClient().Do(req, &resp)) return {"", e};
  // The body is checked for an error answer in addition to any error from Do. It is returned even
  // alongside that error, but getRecord then ignores it.
  util::Error e = checkESError(resp.body);
  return {std::move(resp.body), e};
}

std::pair<clusterStats, util::Error> getClusterStats(const std::string& address, bool https, const std::string& user,
                                                     const std::string& pass) {
  return getRecord<clusterStats>(baseUrl(address, https) + "/_cluster/stats", user, pass);
}

std::pair<clusterHealth, util::Error> getClusterHealth(const std::string& address, bool https,
                                                       const std::string& user, const std::string& pass) {
  return getRecord<clusterHealth>(baseUrl(address, https) + "/_cluster/health", user, pass);
}

std::pair<indexStats, util::Error> getIndexStats(const std::string& address, const std::string& index, bool https,
                                                 const std::string& user, const std::string& pass) {
  // The index name is percent-encoded in form mode before it becomes a path segment.
  return getRecord<indexStats>(baseUrl(address, https) + "/" + util::PercentEncode(index, util::PercentMode::kForm) + "/_stats", user, pass);
}

std::pair<nodeStatsNode, util::Error> chooseNode(const nodeStats& stats, const std::string& node) {
  const std::string want = lower(node);
  // The map runs in ascending id order, so the choice is the same every time.
  for (const auto& [id, n] : stats.Nodes) {
    // rfind(want, 0) == 0 tests for a prefix, so "ab" matches id "abc123". An empty node matches
    // every id, so the lowest id is chosen.
    if (lower(n.Name) == want || lower(n.Host) == want || lower(id).rfind(want, 0) == 0) return {n, {}};
  }
  // When nothing matches, an empty node record is returned with the error.
  return {nodeStatsNode{}, util::Error::New("node not found")};
}

std::pair<nodeStatsNode, util::Error> getNodeStats(const std::string& address, const std::string& node, bool https,
                                                   const std::string& user, const std::string& pass) {
  // The statistics of every node in the cluster are fetched, and chooseNode then picks one
  // locally.
  auto [stats, err] = getRecord<nodeStats>(baseUrl(address, https) + "/_nodes/stats", user, pass);
  if (err) return {nodeStatsNode{}, err};
  return chooseNode(stats, node);
}

services::Samples clusterStatsToSamples(std::uint64_t ts, services::Samples out, const clusterStats& s) {
  const auto& count = s.Nodes.Count;
  out.push_back(sample("es.docs", ts, s.Indices.Docs.Count));
  out.push_back(sample("es.docs-deleted", ts, s.Indices.Docs.Deleted));
  out.push_back(sample("es.store.size", ts, s.Indices.Store.SizeInBytes));
  out.push_back(sample("es.segments", ts, s.Indices.Segments.Count));
  // Is2x is true when any older-form count is positive; a cluster that reports only the newer
  // fields, or zero in all four older ones, takes the newer branch.
  if (count.Is2x()) {
    out.push_back(sample("es.nodes.master", ts, count.MasterOnly));
    out.push_back(sample("es.nodes.data", ts, count.DataOnly));
    out.push_back(sample("es.nodes.master-data", ts, count.MasterData));
    out.push_back(sample("es.nodes.client", ts, count.Client));
  } else {
    out.push_back(sample("es.nodes.master", ts, count.Master));
    out.push_back(sample("es.nodes.data", ts, count.Data));
    out.push_back(sample("es.nodes.ingest", ts, count.Ingest));
    out.push_back(sample("es.nodes.coordinating-only", ts, count.CoordinatingOnly));
  }
  out.push_back(sample("es.jvm.mem.heap-used", ts, s.Nodes.Jvm.Mem.HeapUsedInBytes));
  out.push_back(sample("es.jvm.mem.heap-max", ts, s.Nodes.Jvm.Mem.HeapMaxInBytes));
  out.push_back(sample("es.fs.available", ts, s.Nodes.Fs.AvailableInBytes));
  return out;
}

services::Samples clusterHealthToSamples(std::uint64_t ts, services::Samples out, const clusterHealth& h) {
  out.push_back(sample("es.shards.active-primary", ts, h.ActivePrimaryShards));
  // Replicas are derived: with 10 active shards of which 4 are primary, 6 are reported as active
  // replicas.
  out.push_back(sample("es.shards.active-replica", ts, h.ActiveShards - h.ActivePrimaryShards));
  out.push_back(sample("es.shards.relocating", ts, h.RelocatingShards));
  out.push_back(sample("es.shards.initializing", ts, h.InitializingShards));
  out.push_back(sample("es.shards.unassigned", ts, h.UnassignedShards));
  out.push_back(sample("es.shards.unassigned-delayed", ts, h.DelayedUnassignedShards));
  return out;
}

services::Samples indexStatsToSamples(std::uint64_t ts, services::Samples out, const indexStats& s) {
  out.push_back(sample("esix.shards", ts, s.Shards.Total));
  // Only the first index in the map, the one with the lowest name, is reported. With no index in
  // the answer, only esix.shards is sent.
  if (!s.Indices.empty()) appendIndexFigures(&out, "esix.", ts, s.Indices.begin()->second.Primaries);
  return out;
}

services::Samples nodeStatsToSamples(std::uint64_t ts, services::Samples out, const nodeStatsNode& n) {
  appendIndexFigures(&out, "esn.", ts, n.Indices);
  out.push_back(sample("esn.process.mem.virtual", ts, n.Process.Mem.TotalVirtualInBytes));
  out.push_back(sample("esn.jvm.mem.heap-used", ts, n.Jvm.Mem.HeapUsedInBytes));
  out.push_back(sample("esn.jvm.mem.heap-max", ts, n.Jvm.Mem.HeapMaxInBytes));
  out.push_back(sample("esn.jvm.mem.heap-committed", ts, n.Jvm.Mem.HeapCommittedInBytes));
  // heap_used_percent is already a double, so it does not go through the integer sample helper.
  out.push_back(services::MakeSample("esn.jvm.mem.heap-used.percent", ts, n.Jvm.Mem.HeapUsedPercent));
  out.push_back(sample("esn.fs.available", ts, n.Fs.Total.AvailableInBytes));
  out.push_back(sample("esn.http.open", ts, n.Http.CurrentOpen));
  return out;
}

std::pair<services::Samples, util::Error> Connection::CollectData() {
  // Every sample of this collection gets this one timestamp, taken before any request.
  const std::uint64_t ts = util::UnixNow();
  services::Samples out;
  switch (what_) {
    case kCluster: {
      auto [stats, err] = getClusterStats(address_, https_, user_, pass_);
      if (err) return {{}, err};
      // Kept for GetGraphs. Until a cluster collection runs on this object it stays false, so the
      // newer-form Nodes graph is drawn.
      is2x_ = stats.Nodes.Count.Is2x();
      out = clusterStatsToSamples(ts, std::move(out), stats);
      // Health is requested only after stats succeed. A failure here returns no samples at all and
      // drops the stats samples already built.
      auto [health, herr] = getClusterHealth(address_, https_, user_, pass_);
      if (herr) return {{}, herr};
      out = clusterHealthToSamples(ts, std::move(out), health);
      break;
    }
    case kIndex: {
      auto [stats, err] = getIndexStats(address_, index_, https_, user_, pass_);
      if (err) return {{}, err};
      out = indexStatsToSamples(ts, std::move(out), stats);
      break;
    }
    case kNode: {
      // A node name that matches nothing fails the whole collection with "node not found".
      auto [node, err] = getNodeStats(address_, node_, https_, user_, pass_);
      if (err) return {{}, err};
      out = nodeStatsToSamples(ts, std::move(out), node);
      break;
    }
  }
  return {std::move(out), {}};
}

std::pair<services::Graphs, util::Error> Connection::GetGraphs(const std::string& name) {
  switch (what_) {
    case kIndex:
      return {getGraphsIndex(name), {}};
    case kNode:
      return {getGraphsNode(name), {}};
    // Any mode other than index or node draws the cluster graphs, and no branch returns an error.
    default:
      return {getGraphsCluster(is2x_, name), {}};
  }
}

services::Graphs getGraphsCluster(bool is2x, const std::string& name) {
  using services::linesGraph;
  using services::stackedAreaGraph;
  // Seven graphs. The Nodes graph is a stacked area over the four older counts, or plain lines
  // over the four newer ones, matching what clusterStatsToSamples sent.
  return {
      linesGraph(name, "Documents", {"es.docs", "es.docs-deleted"}),
      linesGraph(name, "Store Size", {"es.store.size"}),
      is2x ? stackedAreaGraph(name, "Nodes",
                              {"es.nodes.master", "es.nodes.data", "es.nodes.master-data", "es.nodes.client"})
           : linesGraph(name, "Nodes",
                        {"es.nodes.master", "es.nodes.data", "es.nodes.ingest", "es.nodes.coordinating-only"}),
      stackedAreaGraph(name, "Shards",
                       {"es.shards.active-primary", "es.shards.active-replica", "es.shards.relocating",
                        "es.shards.initializing", "es.shards.unassigned", "es.shards.unassigned-delayed"}),
      linesGraph(name, "JVM", {"es.jvm.mem.heap-used", "es.jvm.mem.heap-max"}),
      linesGraph(name, "Segments", {"es.segments"}),
      linesGraph(name, "Available Store Size", {"es.fs.available"}),
  };
}

namespace {

// The cache and merge graphs that index and node mode share.
void appendCacheGraphs(services::Graphs* g, const std::string& name, const std::string& p) {
  using services::linesGraph;
  using services::perSecLinesGraph;
  using services::perSecStackedAreaGraph;
  // p is the metric prefix including its dot. Hit and miss counters are drawn as stacked
  // per-second rates, and sizes as plain lines.
  g->push_back(linesGraph(name, "Segments", {p + "segments"}));
  g->push_back(perSecLinesGraph(name, "Merge Rate", {p + "merge.total"}));
  g->push_back(perSecStackedAreaGraph(name, "Query Cache Efficiency", {p + "query-cache.hits", p + "query-cache.misses"}));
  g->push_back(linesGraph(name, "Query Cache Size", {p + "query-cache.size"}));
  g->push_back(perSecStackedAreaGraph(name, "Request Cache Efficiency",
                                      {p + "request-cache.hits", p + "request-cache.misses"}));
  g->push_back(linesGraph(name, "Request Cache Size", {p + "request-cache.size"}));
  g->push_back(linesGraph(name, "FieldData Cache Size", {p + "fielddata.mem.size"}));
}

}  // namespace

services::Graphs getGraphsIndex(const std::string& name) {
  using services::linesGraph;
  using services::perSecLinesGraph;
  // Index mode adds Shards but no JVM or memory graphs; its cache and merge graphs follow these
  // five.
  services::Graphs g = {
      linesGraph(name, "Documents", {"esix.docs", "esix.docs-deleted"}),
      linesGraph(name, "Store Size", {"esix.store.size"}),
      linesGraph(name, "Shards", {"esix.shards"}),
      perSecLinesGraph(name, "Index Rate", {"esix.index.total"}),
      perSecLinesGraph(name, "Query Rate", {"esix.query.total"}),
  };
  appendCacheGraphs(&g, name, "esix.");
  return g;
}

services::Graphs getGraphsNode(const std::string& name) {
  using services::linesGraph;
  using services::perSecLinesGraph;
  services::Graphs g = {
      linesGraph(name, "Documents", {"esn.docs", "esn.docs-deleted"}),
      linesGraph(name, "Store Size", {"esn.store.size"}),
      perSecLinesGraph(name, "Index Rate", {"esn.index.total"}),
      perSecLinesGraph(name, "Query Rate", {"esn.query.total"}),
      linesGraph(name, "JVM", {"esn.jvm.mem.heap-used", "esn.jvm.mem.heap-max", "esn.jvm.mem.heap-committed"}),
      linesGraph(name, "Virtual Memory", {"esn.process.mem.virtual"}),
      linesGraph(name, "Open Connections", {"esn.http.open"}),
  };
  // Node mode puts the shared cache and merge graphs after its seven own graphs and ends with
  // Available Store Size.
  appendCacheGraphs(&g, name, "esn.");
  g.push_back(linesGraph(name, "Available Store Size", {"esn.fs.available"}));
  return g;
}

}  // namespace elasticsearch

namespace services {

MonitorOrError MakeMonitor(const models::ServiceConfig_ElasticSearch& c) {
  // Construction cannot fail here, so the error is always empty; a bad address or bad credentials
  // show up only as collection errors.
  return MonitorOrError{elasticsearch::Connect(c.Address, c.Index, c.Node, c.Https, c.Username, c.Password), util::Error()};
}

}  // namespace services
