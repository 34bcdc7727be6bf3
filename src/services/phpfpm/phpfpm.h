// phpfpm: the PHP-FPM monitor (service type 10). One collection reads the
// JSON form of a pool's status page and turns five of its fields into
// samples (0 for a field that is missing or not a number); four fixed
// system graphs. Built anew for each collection and used by one worker.
#pragma once

#include <memory>
#include <string>
#include <utility>

#include "models/services.h"
#include "services/service_impl.h"

namespace phpfpm {

class serviceImpl : public services::serviceImpl {
 public:
  explicit serviceImpl(std::string url) : url_(std::move(url)) {}

  void Close() override {}
  std::pair<services::Samples, util::Error> CollectData() override;
  std::pair<services::Graphs, util::Error> GetGraphs(const std::string& name) override;
  void SetDebug(bool debug) override { debug_ = debug; }
  const std::string& URL() const { return url_; }

 private:
  std::string url_;  // as rewritten by Create
  bool debug_ = false;
};

// Parses url and sets its query parameter json to the empty value (the query
// rebuilt sorted by name, form-encoded): ".../status" -> ".../status?json=".
std::pair<std::unique_ptr<serviceImpl>, util::Error> Create(const std::string& url);

// The samples of a status page body, all with the time of decoding.
std::pair<services::Samples, util::Error> SamplesFromBody(std::string_view body);

}  // namespace phpfpm

namespace services {
// The monitor of a service of this kind, built by the scheduler (connect.cpp).
MonitorOrError MakeMonitor(const models::ServiceConfig_PHP_FPM& c);
}  // namespace services
