// elasticsearch: the Elasticsearch monitor (service types 6, 7 and 8) over
// the cluster's HTTP API, in one of three modes fixed at construction: the
// whole cluster (/_cluster/stats and /_cluster/health), one index
// (/<index>/_stats) or one node (/_nodes/stats, the node chosen by name, host
// or id prefix). Older (2.x) and newer (5.x and later) cluster answers differ
// in their node counts; the collection notes which form it saw and the
// "Nodes" graph follows it.
//
// Requests go through the shared HTTP client layer with one client for every
// monitor: 5 seconds for the whole exchange and for the connection with its
// TLS handshake, server certificates verified against the system CAs, basic
// authentication when a user is set. When several nodes match the configured
// node, the one with the lowest node id is taken.
//
// Built anew for each collection and used by one worker thread; the records
// and converters are pure and may be used by any thread.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "models/services.h"
#include "services/service_impl.h"
#include "util/http_client.h"

namespace elasticsearch {

// ---- answer records ----

struct esErrorDetail {
  std::string Reason;
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("reason", s.Reason);
  }
};
struct esError {
  esErrorDetail Error;
  std::int64_t Status = 0;
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("error", s.Error);
    v("status", s.Status);
  }
};

struct docsStats {
  std::int64_t Count = 0, Deleted = 0;
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("count", s.Count);
    v("deleted", s.Deleted);
  }
};
struct storeStats {
  std::int64_t SizeInBytes = 0;
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("size_in_bytes", s.SizeInBytes);
  }
};
struct countStats {
  std::int64_t Count = 0;
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("count", s.Count);
  }
};
struct cacheStats {
  std::int64_t MemorySizeInBytes = 0, HitCount = 0, MissCount = 0;
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("memory_size_in_bytes", s.MemorySizeInBytes);
    v("hit_count", s.HitCount);
    v("miss_count", s.MissCount);
  }
};
struct availableStats {
  std::int64_t AvailableInBytes = 0;
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("available_in_bytes", s.AvailableInBytes);
  }
};

struct clusterStatsCount {
  std::int64_t MasterOnly = 0, DataOnly = 0, MasterData = 0, Client = 0;  // older form
  std::int64_t Data = 0, CoordinatingOnly = 0, Master = 0, Ingest = 0;    // newer form
  // The older node-count form.
  bool Is2x() const { return MasterOnly + DataOnly + MasterData + Client > 0; }
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("master_only", s.MasterOnly);
    v("data_only", s.DataOnly);
    v("master_data", s.MasterData);
    v("client", s.Client);
    v("data", s.Data);
    v("coordinating_only", s.CoordinatingOnly);
    v("master", s.Master);
    v("ingest", s.Ingest);
  }
};

struct clusterStats {
  struct Indices {
    docsStats Docs;
    storeStats Store;
    countStats Segments;
    template <class S, class V>
    static void Fields(S& s, V& v) {
      v("docs", s.Docs);
      v("store", s.Store);
      v("segments", s.Segments);
    }
  };
  struct Nodes {
    struct Jvm {
      struct Mem {
        std::int64_t HeapUsedInBytes = 0, HeapMaxInBytes = 0;
        template <class S, class V>
        static void Fields(S& s, V& v) {
          v("heap_used_in_bytes", s.HeapUsedInBytes);
          v("heap_max_in_bytes", s.HeapMaxInBytes);
        }
      } Mem;
      template <class S, class V>
      static void Fields(S& s, V& v) {
        v("mem", s.Mem);
      }
    };
    clusterStatsCount Count;
    Jvm Jvm;
    availableStats Fs;
    template <class S, class V>
    static void Fields(S& s, V& v) {
      v("count", s.Count);
      v("jvm", s.Jvm);
      v("fs", s.Fs);
    }
  };
  Indices Indices;
  Nodes Nodes;
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("indices", s.Indices);
    v("nodes", s.Nodes);
  }
};

struct clusterHealth {
  std::int64_t ActivePrimaryShards = 0, ActiveShards = 0, RelocatingShards = 0, InitializingShards = 0,
               UnassignedShards = 0, DelayedUnassignedShards = 0;
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("active_primary_shards", s.ActivePrimaryShards);
    v("active_shards", s.ActiveShards);
    v("relocating_shards", s.RelocatingShards);
    v("initializing_shards", s.InitializingShards);
    v("unassigned_shards", s.UnassignedShards);
    v("delayed_unassigned_shards", s.DelayedUnassignedShards);
  }
};

struct indexStatsPrimaries {
  struct Indexing {
    std::int64_t IndexTotal = 0;
    template <class S, class V>
    static void Fields(S& s, V& v) {
      v("index_total", s.IndexTotal);
    }
  };
  struct Search {
    std::int64_t QueryTotal = 0;
    template <class S, class V>
    static void Fields(S& s, V& v) {
      v("query_total", s.QueryTotal);
    }
  };
  struct Merges {
    std::int64_t Total = 0;
    template <class S, class V>
    static void Fields(S& s, V& v) {
      v("total", s.Total);
    }
  };
  struct FieldData {
    std::int64_t MemorySizeInBytes = 0;
    template <class S, class V>
    static void Fields(S& s, V& v) {
      v("memory_size_in_bytes", s.MemorySizeInBytes);
    }
  };
  docsStats Docs;
  storeStats Store;
  Indexing Indexing;
  Search Search;
  Merges Merges;
  cacheStats QueryCache;
  FieldData FieldData;
  countStats Segments;
  cacheStats RequestCache;
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("docs", s.Docs);
    v("store", s.Store);
    v("indexing", s.Indexing);
    v("search", s.Search);
    v("merges", s.Merges);
    v("query_cache", s.QueryCache);
    v("fielddata", s.FieldData);
    v("segments", s.Segments);
    v("request_cache", s.RequestCache);
  }
};

struct indexStats {
  struct Shards {
    std::int64_t Total = 0;
    template <class S, class V>
    static void Fields(S& s, V& v) {
      v("total", s.Total);
    }
  };
  struct Index {
    indexStatsPrimaries Primaries;
    template <class S, class V>
    static void Fields(S& s, V& v) {
      v("primaries", s.Primaries);
    }
  };
  Shards Shards;
  std::map<std::string, Index> Indices;  // by index name, ascending
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("_shards", s.Shards);
    v("indices", s.Indices);
  }
};

struct nodeStatsNode {
  struct Process {
    struct Mem {
      std::int64_t TotalVirtualInBytes = 0;
      template <class S, class V>
      static void Fields(S& s, V& v) {
        v("total_virtual_in_bytes", s.TotalVirtualInBytes);
      }
    } Mem;
    template <class S, class V>
    static void Fields(S& s, V& v) {
      v("mem", s.Mem);
    }
  };
  struct Jvm {
    struct Mem {
      std::int64_t HeapUsedInBytes = 0;
      double HeapUsedPercent = 0;
      std::int64_t HeapCommittedInBytes = 0, HeapMaxInBytes = 0;
      template <class S, class V>
      static void Fields(S& s, V& v) {
        v("heap_used_in_bytes", s.HeapUsedInBytes);
        v("heap_used_percent", s.HeapUsedPercent);
        v("heap_committed_in_bytes", s.HeapCommittedInBytes);
        v("heap_max_in_bytes", s.HeapMaxInBytes);
      }
    } Mem;
    template <class S, class V>
    static void Fields(S& s, V& v) {
      v("mem", s.Mem);
    }
  };
  struct Fs {
    availableStats Total;
    template <class S, class V>
    static void Fields(S& s, V& v) {
      v("total", s.Total);
    }
  };
  struct Http {
    std::int64_t CurrentOpen = 0;
    template <class S, class V>
    static void Fields(S& s, V& v) {
      v("current_open", s.CurrentOpen);
    }
  };
  std::string Name, Host;
  indexStatsPrimaries Indices;
  Process Process;
  Jvm Jvm;
  Fs Fs;
  Http Http;
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("name", s.Name);
    v("host", s.Host);
    v("indices", s.Indices);
    v("process", s.Process);
    v("jvm", s.Jvm);
    v("fs", s.Fs);
    v("http", s.Http);
  }
};

struct nodeStats {
  std::map<std::string, nodeStatsNode> Nodes;  // by node id, ascending
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("nodes", s.Nodes);
  }
};

// ---- the monitor ----

enum Mode { kCluster = 0, kIndex = 1, kNode = 2 };

class Connection : public services::serviceImpl {
 public:
  Connection(std::string address, std::string index, std::string node, bool https, std::string user,
             std::string pass);

  void Close() override {}
  std::pair<services::Samples, util::Error> CollectData() override;
  std::pair<services::Graphs, util::Error> GetGraphs(const std::string& name) override;
  void SetDebug(bool debug) override { debug_ = debug; }

  Mode What() const { return what_; }

 private:
  bool debug_ = false;
  std::string address_, index_, node_;
  Mode what_ = kCluster;
  bool https_ = false;
  std::string user_, pass_;
  bool is2x_ = false;
};

std::unique_ptr<Connection> Connect(const std::string& address, const std::string& index, const std::string& node,
                                    bool https, const std::string& user, const std::string& pass);

// The one HTTP client of every Elasticsearch monitor.
const util::http::Client& HttpClient();

// The error answer of a body ("reason", or "error, status code N"); no error
// when the body is no such answer.
util::Error checkESError(std::string_view body);
// GET url with basic authentication when user is set: the body, or the
// transport error or the error answer.
std::pair<std::string, util::Error> _getBody(const std::string& url, const std::string& user, const std::string& pass);

std::pair<clusterStats, util::Error> getClusterStats(const std::string& address, bool https, const std::string& user,
                                                     const std::string& pass);
std::pair<clusterHealth, util::Error> getClusterHealth(const std::string& address, bool https,
                                                       const std::string& user, const std::string& pass);
std::pair<indexStats, util::Error> getIndexStats(const std::string& address, const std::string& index, bool https,
                                                 const std::string& user, const std::string& pass);
std::pair<nodeStatsNode, util::Error> getNodeStats(const std::string& address, const std::string& node, bool https,
                                                   const std::string& user, const std::string& pass);
// The node whose lower-cased name or host equals node lower-cased, or whose
// lower-cased id begins with it; the lowest matching id wins.
std::pair<nodeStatsNode, util::Error> chooseNode(const nodeStats& stats, const std::string& node);

services::Samples clusterStatsToSamples(std::uint64_t ts, services::Samples out, const clusterStats& s);
services::Samples clusterHealthToSamples(std::uint64_t ts, services::Samples out, const clusterHealth& h);
services::Samples indexStatsToSamples(std::uint64_t ts, services::Samples out, const indexStats& s);
services::Samples nodeStatsToSamples(std::uint64_t ts, services::Samples out, const nodeStatsNode& n);

services::Graphs getGraphsCluster(bool is2x, const std::string& name);
services::Graphs getGraphsIndex(const std::string& name);
services::Graphs getGraphsNode(const std::string& name);

}  // namespace elasticsearch

namespace services {
// The monitor of a service of this kind, built by the scheduler (connect.cpp).
// Every Elasticsearch type code builds this monitor: the mode comes from the
// configuration, not from the code.
MonitorOrError MakeMonitor(const models::ServiceConfig_ElasticSearch& c);
}  // namespace services
