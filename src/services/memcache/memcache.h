// memcache: the memcached monitor (service type 1). One collection is one
// "stats" exchange of the memcached text protocol; 22 statistics become
// samples; eleven fixed system graphs. Built anew for each collection and
// used by one worker thread.
//
// The exchange (connection, request and the whole reply) has one deadline,
// kLimit after it began, which holds also while the peer keeps sending. The
// reply is bounded: a line of kMaxLine bytes or more, more than
// kMaxReplyBytes bytes or more than kMaxReplyLines lines before "END" fail the
// collection (a real memcached answers with about a hundred lines, a few KiB),
// so a peer that streams without end costs neither time nor memory.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <string>

#include "models/services.h"
#include "services/service_impl.h"

namespace memcache {

inline constexpr std::chrono::seconds kLimit{5};
inline constexpr std::size_t kMaxLine = 65536;
inline constexpr std::size_t kMaxReplyBytes = 1u << 20;
inline constexpr std::size_t kMaxReplyLines = 10000;

class Connection : public services::serviceImpl {
 public:
  explicit Connection(std::string address) : address_(std::move(address)) {}

  void Close() override {}
  std::pair<services::Samples, util::Error> CollectData() override;
  std::pair<services::Graphs, util::Error> GetGraphs(const std::string& name) override;
  void SetDebug(bool debug) override { debug_ = debug; }

 private:
  bool debug_ = false;
  std::string address_;
};

std::unique_ptr<services::serviceImpl> Connect(const std::string& address);

// One stats exchange, all of it within limit: the statistics by name.
std::pair<std::map<std::string, std::string>, util::Error> getMCStats(const std::string& address,
                                                                      std::chrono::milliseconds limit);
// The samples of a statistics map, all with timestamp ts.
services::Samples SamplesFromStats(const std::map<std::string, std::string>& stats, std::uint64_t ts);

}  // namespace memcache

namespace services {
// The monitor of a service of this kind, built by the scheduler (connect.cpp).
MonitorOrError MakeMonitor(const models::ServiceConfig_Memcache& c);
}  // namespace services
