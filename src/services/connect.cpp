// The table of monitors by service type code. A new kind of monitor adds one
// entry here and touches nothing else of the scheduler.
#include <map>

#include "dal/errors.h"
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

using Built = std::pair<std::unique_ptr<serviceImpl>, util::Error>;

// Decodes the service's configuration into its type's record.
template <class Config>
util::Error decodeConfig(const models::Service& svc, Config* cfg) {
  if (util::Error e = util::json::Decode(svc.Config, cfg)) {
    util::Logf("serviceAgent: service [{}]: bad json: {}", svc.Name, e);
    return dal::ErrInternal;
  }
  return {};
}

template <class Config, class Make>
Built build(const models::Service& svc, Make make) {
  Config cfg;
  if (util::Error e = decodeConfig(svc, &cfg)) return {nullptr, e};
  return make(cfg);
}

template <class T>
Built upcast(std::pair<std::unique_ptr<T>, util::Error> p) {
  return {std::move(p.first), std::move(p.second)};
}

// Every Elasticsearch type code builds the same monitor: the mode comes from
// the configuration, not from the code.
Built elasticsearchMonitor(const models::Service& s) {
  return build<models::ServiceConfig_ElasticSearch>(s, [](const auto& c) {
    return Built{elasticsearch::Connect(c.Address, c.Index, c.Node, c.Https, c.Username, c.Password), util::Error()};
  });
}

const std::map<std::uint64_t, std::function<Built(const models::Service&)>>& monitors() {
  static const std::map<std::uint64_t, std::function<Built(const models::Service&)>> table = {
      {models::kServiceMySQL,
       [](const models::Service& s) {
         return build<models::ServiceConfig_MySQL>(
             s, [](const auto& c) { return upcast(mysql::Connect(c.Address, c.Username, c.Password)); });
       }},
      {models::kServiceMemcache,
       [](const models::Service& s) {
         return build<models::ServiceConfig_Memcache>(
             s, [](const auto& c) { return Built{memcache::Connect(c.Address), util::Error()}; });
       }},
      {models::kServiceHttpURL,
       [](const models::Service& s) {
         return build<models::ServiceConfig_HttpURL>(s, [](const auto& c) { return Built{httpurl::Create(c), util::Error()}; });
       }},
      {models::kServicePostgreSQL,
       [](const models::Service& s) {
         return build<models::ServiceConfig_PostgreSQL>(s, [](const auto& c) {
           return upcast(postgresql::Connect(c.Address, c.Username, c.Password, c.SSL, c.Database));
         });
       }},
      {models::kServiceRedis,
       [](const models::Service& s) {
         return build<models::ServiceConfig_Redis>(
             s, [](const auto& c) { return Built{redis::Connect(c.Address, c.Password), util::Error()}; });
       }},
      {models::kServiceMongoDB,
       [](const models::Service& s) {
         return build<models::ServiceConfig_MongoDB>(
             s, [](const auto& c) { return upcast(mongodb::Connect(c.Address, c.Username, c.Password)); });
       }},
      {models::kServiceElasticSearch, elasticsearchMonitor},
      {models::kServiceElasticSearchIndex, elasticsearchMonitor},
      {models::kServiceElasticSearchNode, elasticsearchMonitor},
      {models::kServiceDocker,
       [](const models::Service& s) {
         return build<models::ServiceConfig_Docker>(s, [](const auto& c) { return Built{docker::Create(c), util::Error()}; });
       }},
      {models::kServicePHP_FPM,
       [](const models::Service& s) {
         return build<models::ServiceConfig_PHP_FPM>(s, [](const auto& c) { return upcast(phpfpm::Create(c.URL)); });
       }},
      {models::kServiceHAProxy,
       [](const models::Service& s) {
         return build<models::ServiceConfig_HAProxy>(s,
                                                     [](const auto& c) { return upcast(haproxy::Create(c.URL)); });
       }},
  };
  return table;
}

}  // namespace

std::pair<std::unique_ptr<serviceImpl>, util::Error> connect(const models::Service& svc, bool debug) {
  const auto& table = monitors();
  auto it = table.find(svc.Type);
  if (it == table.end()) {
    util::Logf("serviceAgent: unknown service type {}", svc.Type);
    return {nullptr, dal::ErrBadInput};
  }
  auto built = it->second(svc);
  if (built.second) return {nullptr, built.second};
  built.first->SetDebug(debug);
  return built;
}

}  // namespace services
