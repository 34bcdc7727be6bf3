// httpurl: the HTTP URL monitor (service type 2). One collection sends one
// request with the configured method, headers and body and reports the class
// of the final status, the response time until the last response's headers
// and the body's length; three fixed system graphs. Built anew for each
// collection and used by one worker thread.
#pragma once

#include <memory>
#include <string>
#include <utility>

#include "models/services.h"
#include "services/service_impl.h"
#include "util/http_client.h"

namespace httpurl {

class serviceImpl : public services::serviceImpl {
 public:
  explicit serviceImpl(models::ServiceConfig_HttpURL config) : config_(std::move(config)) {}

  void Close() override {}
  std::pair<services::Samples, util::Error> CollectData() override;
  std::pair<services::Graphs, util::Error> GetGraphs(const std::string& name) override;
  void SetDebug(bool debug) override { debug_ = debug; }

 private:
  models::ServiceConfig_HttpURL config_;
  bool debug_ = false;
};

std::unique_ptr<services::serviceImpl> Create(const models::ServiceConfig_HttpURL& config);

// The request of a configuration: its headers in order, every User-Agent
// replaced by one "User-Agent: Korvane" at the end.
util::http::Request BuildRequest(const models::ServiceConfig_HttpURL& config);
// The seven samples of a response.
services::Samples SamplesFromResponse(const util::http::Response& resp, std::uint64_t ts);

}  // namespace httpurl

namespace services {
// The monitor of a service of this kind, built by the scheduler (connect.cpp).
MonitorOrError MakeMonitor(const models::ServiceConfig_HttpURL& c);
}  // namespace services
