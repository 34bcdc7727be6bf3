// haproxy: the HAProxy monitor (service type 11). One collection reads the
// CSV form of a statistics page; every front-end and back-end row becomes
// samples named after the proxy ("hap.sessions:fe-http_in"), and GetGraphs
// builds a set of graphs per front end and back end from what the same
// monitor's CollectData found. Built anew for each collection and used by
// one worker thread.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "models/services.h"
#include "services/service_impl.h"

namespace haproxy {

inline constexpr std::size_t kMinHeaderFields = 52;

struct hapSvcInfo {
  std::string fixedName;  // "fe-" or "be-" and the fixed proxy name
  bool isHTTP = false;
  bool hasQTime = false;
  bool hasRTime = false;
};

struct hapInfo {
  std::map<std::string, hapSvcInfo> beInfo;  // by the proxy's name as in the CSV
  std::map<std::string, hapSvcInfo> feInfo;
};

class serviceImpl : public services::serviceImpl {
 public:
  serviceImpl(std::string url, std::string csvurl) : url_(std::move(url)), csvurl_(std::move(csvurl)) {}

  void Close() override {}
  std::pair<services::Samples, util::Error> CollectData() override;
  std::pair<services::Graphs, util::Error> GetGraphs(const std::string& name) override;
  void SetDebug(bool debug) override { debug_ = debug; }
  const std::string& CsvURL() const { return csvurl_; }

 private:
  std::string url_;
  bool debug_ = false;
  std::string csvurl_;
  hapInfo info_;
};

// Checks the URL (http or https) and derives the CSV URL from it.
std::pair<std::unique_ptr<serviceImpl>, util::Error> Create(const std::string& url);

std::pair<services::Samples, util::Error> collectMetrics(const std::string& url, hapInfo* info);
// Parses a CSV statistics body into samples, filling *info.
std::pair<services::Samples, util::Error> hapGetCSV(std::string_view body, hapInfo* info);
bool hapIsHTTP(const std::vector<std::string>& row);
std::string hapFixName(std::string_view name);
// The graphs of each front end and back end, titled "FE <proxy> - <graph>"
// ("BE" for back ends); a proxy name too long for the title is cut so the
// graph's own ending stays.
services::Graphs makeGraphs(const std::string& name, const hapInfo& info);

}  // namespace haproxy

namespace services {
// The monitor of a service of this kind, built by the scheduler (connect.cpp).
MonitorOrError MakeMonitor(const models::ServiceConfig_HAProxy& c);
}  // namespace services
