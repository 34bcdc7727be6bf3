// redis: the Redis monitor (service type 4). One collection connects, sends
// AUTH when a password is configured and INFO, and turns seven INFO fields
// and the databases' key counts into samples; seven fixed system graphs.
// Built anew for each collection and used by one worker thread.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "models/services.h"
#include "services/service_impl.h"

namespace redis {

class Connection : public services::serviceImpl {
 public:
  Connection(std::string address, std::string password)
      : address_(std::move(address)), password_(std::move(password)) {}

  void Close() override {}
  std::pair<services::Samples, util::Error> CollectData() override;
  std::pair<services::Graphs, util::Error> GetGraphs(const std::string& name) override;
  void SetDebug(bool debug) override { debug_ = debug; }

 private:
  bool debug_ = false;
  std::string address_;
  std::string password_;
};

std::unique_ptr<services::serviceImpl> Connect(const std::string& address, const std::string& password);

// One AUTH (when password is not empty) and INFO exchange: the INFO fields.
std::pair<std::map<std::string, std::string>, util::Error> getRedisStats(const std::string& address,
                                                                         const std::string& password);
// The INFO reply's fields: name before the first ':', value after; the last
// of a repeated name wins; lines without ':' are ignored.
std::map<std::string, std::string> ParseInfo(std::string_view reply);
// The samples of one INFO reply, all with timestamp ts.
services::Samples SamplesFromInfo(const std::map<std::string, std::string>& info, std::uint64_t ts);

}  // namespace redis

namespace services {
// The monitor of a service of this kind, built by the scheduler (connect.cpp).
MonitorOrError MakeMonitor(const models::ServiceConfig_Redis& c);
}  // namespace services
