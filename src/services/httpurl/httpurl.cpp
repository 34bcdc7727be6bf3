/*
 * Checks one URL per collection. BuildRequest turns the configuration into a request, the shared
 * monitor client sends it, and SamplesFromResponse turns the reply into status-class, length and
 * time samples. GetGraphs returns the same three graphs whatever was collected.
 */
#include "services/httpurl/httpurl.h"

#include <algorithm>
#include <cctype>

#include "services/http_clients.h"

namespace httpurl {
namespace {

bool isUserAgent(const std::string& key) {
  static const std::string kName = "user-agent";
  // Case-insensitive: each key character is lowered and compared with the lowercase name, so
  // "USER-AGENT" also matches.
  return key.size() == kName.size() && std::equal(key.begin(), key.end(), kName.begin(), [](char a, char b) {
           return std::tolower(static_cast<unsigned char>(a)) == b;
         });
}

}  // namespace

std::unique_ptr<services::serviceImpl> Create(const models::ServiceConfig_HttpURL& config) {
  return std::make_unique<serviceImpl>(config);
}

util::http::Request BuildRequest(const models::ServiceConfig_HttpURL& config) {
  util::http::Request req;
  req.method = config.Method;
  req.url = config.URL;
  req.body = config.Body;
  for (const auto& h : config.Header) {
    // Configured User-Agent headers are dropped here, and one fixed value is appended after all
    // the other headers.
    if (!isUserAgent(h.Key)) req.headers.emplace_back(h.Key, h.Value);
  }
  req.headers.emplace_back("User-Agent", "Korvane");
  req.discard_body = true;
  return req;
}

services::Samples SamplesFromResponse(const util::http::Response& resp, std::uint64_t ts) {
  static const char* kClasses[] = {"http.response.1xx", "http.response.2xx", "http.response.3xx",
                                   "http.response.4xx", "http.response.5xx"};
  services::Samples out;
  // Integer division picks the class: 404 gives 4, so only the 4xx sample is 1. A status below
  // 100, or 600 and above, sets all five to 0.
  const long cls = resp.status / 100;
  for (long i = 0; i < 5; i++) out.push_back(services::MakeSample(kClasses[i], ts, cls == i + 1 ? 1 : 0));
  out.push_back(services::MakeSample("http.response.length", ts, static_cast<double>(resp.body_bytes)));
  // The duration's tick count is divided by 1e6, so 2,500,000 ticks give 2.5.
  const double ms = static_cast<double>(resp.header_time.count()) / 1e6;
  out.push_back(services::MakeSample("http.response.time", ts, ms));
  return out;
}

std::pair<services::Samples, util::Error> serviceImpl::CollectData() {
  const util::http::Request req = BuildRequest(config_);
  // Taken before the request is sent, so the samples carry the start time.
  const std::uint64_t ts = util::UnixNow();
  util::http::Response resp;
  // A transport failure yields no samples at all, not zero-valued ones.
  if (util::Error e = services::MonitorHttpClient().Do(req, &resp)) return {{}, e};
  return {SamplesFromResponse(resp, ts), {}};
}

std::pair<services::Graphs, util::Error> serviceImpl::GetGraphs(const std::string& name) {
  using namespace services;
  return {{
              stackedAreaGraph(name, "Response Code",
                               {"http.response.1xx", "http.response.2xx", "http.response.3xx", "http.response.4xx",
                                "http.response.5xx"}),
              linesGraph(name, "Response Time", {"http.response.time"}),
              linesGraph(name, "Content Length", {"http.response.length"}),
          },
          {}};
}

}  // namespace httpurl

namespace services {

MonitorOrError MakeMonitor(const models::ServiceConfig_HttpURL& c) {
  return MonitorOrError{httpurl::Create(c), util::Error()};
}

}  // namespace services
