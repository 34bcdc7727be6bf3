/*
 * Turns a PHP-FPM pool's status page into samples: Create rewrites the configured URL so the page
 * answers in JSON, CollectData fetches it with the shared monitor HTTP client, and SamplesFromBody
 * maps five fields of the first JSON value onto metric names. GetGraphs builds four graphs over
 * those same metric names.
 */
#include "services/phpfpm/phpfpm.h"

#include <map>
#include <vector>

#include "models/url.h"
#include "services/http_clients.h"
#include "services/json_body.h"
#include "services/query.h"

namespace phpfpm {
namespace {

// Pairs a key of the status page's JSON object with the metric name its value is reported under.
struct Field {
  const char* name;
  const char* metric;
};
constexpr Field kFields[] = {
    {"accepted conn", "phpfpm.request-accept.count"},
    {"listen queue", "phpfpm.request-pending.count"},
    {"idle processes", "phpfpm.process.count.idle"},
    {"active processes", "phpfpm.process.count.active"},
    {"slow requests", "phpfpm.request-slow.count"},
};

}  // namespace

std::pair<std::unique_ptr<serviceImpl>, util::Error> Create(const std::string& url) {
  models::Url parsed;
  if (util::Error e = models::ParseUrl(url, &parsed)) return {nullptr, e};
  // Parameters with a malformed escape are left out of the rebuilt query.
  services::Query query;
  (void)util::ParseQuery(parsed.RawQuery, &query, util::kUrlQuerySeparators);
  // Assigning replaces any json value already present, so a configured "?json=x&full" becomes
  // "full=&json=".
  query["json"] = {""};
  return {std::make_unique<serviceImpl>(services::WithRawQuery(url, services::EncodeQuery(query))), util::Error()};
}

std::pair<services::Samples, util::Error> SamplesFromBody(std::string_view body) {
  util::json::Value v;
  // Only the first JSON value of the body is decoded, so text after it does not fail the
  // collection.
  if (util::Error e = services::ParseFirstJsonValue(body, &v)) return {{}, e};
  if (!v.is_object()) return {{}, util::Error::Format("json: cannot decode {} into an object", v.type_name())};
  const std::uint64_t ts = util::UnixNow();
  services::Samples out;
  for (const auto& f : kFields) {
    double value = 0;
    // A missing key or a non-numeric value still yields a sample, with value 0, so all five
    // metrics are always present.
    if (auto it = v.find(f.name); it != v.end() && it->is_number()) value = it->get<double>();
    out.push_back(services::MakeSample(f.metric, ts, value));
  }
  return {out, {}};
}

std::pair<services::Samples, util::Error> serviceImpl::CollectData() {
  util::http::Response resp;
  if (util::Error e = services::MonitorHttpClient().Get(url_, &resp)) return {{}, e};
  // Any status counts when its body is a JSON object.
  return SamplesFromBody(resp.body);
}

std::pair<services::Graphs, util::Error> serviceImpl::GetGraphs(const std::string& name) {
  using namespace services;
  return {{
              NoNeg(perSecLinesGraph(name, "Requests Per Second", {"phpfpm.request-accept.count"})),
              NoNeg(perSecLinesGraph(name, "Pending Requests Per Second", {"phpfpm.request-pending.count"})),
              stackedAreaGraph(name, "Process Count", {"phpfpm.process.count.active", "phpfpm.process.count.idle"}),
              NoNeg(perSecLinesGraph(name, "Slow Requests Per Second", {"phpfpm.request-slow.count"})),
          },
          {}};
}

}  // namespace phpfpm

namespace services {

MonitorOrError MakeMonitor(const models::ServiceConfig_PHP_FPM& c) {
  auto [m, err] = phpfpm::Create(c.URL);
  return {std::move(m), std::move(err)};
}

}  // namespace services
