// The JSON layer's decoding, into the records that arrive from outside: the
// agent reports, the REST request bodies, services, dashboards and graphs,
// and the notification rules and settings. The first byte picks the record,
// the rest is the JSON text. Whatever decodes must encode, and encoding what
// that text decodes to must give the same text again. A service's
// configuration key that its kind lacks, when one is named, is one of the
// configuration's own members.
#include "fuzz.h"
#include "models/agent_reports.h"
#include "models/dashboards.h"
#include "models/notify.h"
#include "models/rest_requests.h"
#include "models/service_types.h"
#include "models/services.h"
#include "models/sources.h"
#include "util/json.h"

namespace {

template <class T>
void decode(std::string_view text) {
  T first;
  if (util::json::Decode(text, &first)) return;
  std::string once;
  FUZZ_CHECK(!util::json::Encode(first, &once));
  T second;
  FUZZ_CHECK(!util::json::Decode(once, &second));
  std::string twice;
  FUZZ_CHECK(!util::json::Encode(second, &twice));
  FUZZ_CHECK(once == twice);
  if constexpr (requires { second.IsValid(); }) (void)second.IsValid();
  if constexpr (requires { second.IsValid(true); }) (void)second.IsValid(true);
}

void service(std::string_view text) {
  decode<models::Service>(text);
  models::Service s;
  if (util::json::Decode(text, &s)) return;
  const std::string key = models::UnknownServiceConfigKey(s.Type, s.Config);
  if (key.empty()) return;
  util::json::Document config;
  FUZZ_CHECK(!util::json::Parse(s.Config, &config) && config.Root().IsObject() && config.Root().Find(key).Exists());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::QuietLog();
  if (size == 0) return 0;
  const std::string_view text = fuzz::Text(data + 1, size - 1);
  switch (data[0] % 14) {
    case 0: decode<models::AgentReport>(text); break;
    case 1: decode<models::AgentInstanceReport>(text); break;
    case 2: decode<models::AgentSourceInfoReport>(text); break;
    case 3: decode<models::RestSourceGroupCreate>(text); break;
    case 4: decode<models::RestServiceCreate>(text); break;
    case 5: decode<models::RestReport>(text); break;
    case 6: decode<models::RestMetricDelete>(text); break;
    case 7: service(text); break;
    case 8: decode<models::Dashboard>(text); break;
    case 9: decode<models::Graph>(text); break;
    case 10: decode<models::NotifyRuleBook>(text); break;
    case 11: decode<models::SourceGroupAws>(text); break;
    case 12: decode<models::WebhookConfig>(text); break;
    default: {
      util::json::Document doc;
      (void)util::json::Parse(text, &doc);
    }
  }
  return 0;
}
