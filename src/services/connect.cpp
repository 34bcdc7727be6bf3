// The scheduler's table of monitors: the table of service kinds
// (models/service_types.h). A service's kind names its configuration record;
// the record is decoded and handed to the MakeMonitor of its monitor, which
// each monitor's folder declares in its header, included here.
#include <tuple>

#include "dal/errors.h"
#include "models/service_types.h"
#include "services/docker/docker.h"
#include "services/elasticsearch/elasticsearch.h"
#include "services/haproxy/haproxy.h"
#include "services/httpurl/httpurl.h"
#include "services/memcache/memcache.h"
#include "services/mongodb/mongodb.h"
#include "services/mysql/mysql.h"
#include "services/phpfpm/phpfpm.h"
#include "services/postgresql/postgresql.h"
#include "services/redis/redis.h"
#include "services/services.h"
#include "util/json.h"
#include "util/log.h"

namespace services {
namespace {

// The monitor of a service whose kind has the configuration record Config.
template <class Config>
MonitorOrError build(const models::Service& svc) {
  Config cfg;
  if (util::Error e = util::json::Decode(svc.Config, &cfg)) {
    util::Logf("serviceAgent: service [{}]: bad json: {}", svc.Name, e);
    return {nullptr, dal::ErrInternal};
  }
  return MakeMonitor(cfg);
}

// Every record of the table has its monitor's builder.
template <class Record>
concept hasMonitor = requires(const Record& r) { MakeMonitor(r); };
template <class... Records>
constexpr bool everyRecordHasAMonitor(std::tuple<Records...>*) {
  return (hasMonitor<Records> && ...);
}
static_assert(everyRecordHasAMonitor(static_cast<models::ServiceConfigRecords*>(nullptr)),
              "a kind of service without a monitor");

// The builder of the kind's record.
MonitorOrError buildByRecord(const models::ServiceType& kind, const models::Service& svc) {
  MonitorOrError out{nullptr, dal::ErrBadInput};
  std::apply(
      [&](auto... records) {
        ((kind.Record == typeid(decltype(records)) ? (void)(out = build<decltype(records)>(svc)) : (void)0), ...);
      },
      models::ServiceConfigRecords{});
  return out;
}

}  // namespace

std::pair<std::unique_ptr<serviceImpl>, util::Error> connect(const models::Service& svc, bool debug) {
  const models::ServiceType* kind = models::FindServiceType(svc.Type);
  if (kind == nullptr) {
    util::Logf("serviceAgent: unknown service type {}", svc.Type);
    return {nullptr, dal::ErrBadInput};
  }
  auto built = buildByRecord(*kind, svc);
  if (built.second) return {nullptr, built.second};
  built.first->SetDebug(debug);
  return built;
}

}  // namespace services
