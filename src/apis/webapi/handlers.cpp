// The agent data server's ping and the routed forms of the handlers that are
// built on injected storage (datapoints, agent reports), bound here to the
// storage and series queries of the web layer's context.
#include "apis/webapi/handlers.h"

#include "apis/webapi/agent_endpoints.h"
#include "apis/webapi/datapoints.h"
#include "apis/webapi/webapi.h"
#include "dal/cross_table_ops.h"
#include "dal/main_db.h"
#include "dal/sources.h"

namespace apis {
namespace {

// The agent reports' storage calls on the context's storage.
AgentStorage AgentStorageOf(const WebContext& web) {
  return AgentStorage{
      [&web](const std::string& source, const std::vector<models::Graph>& graphs) {
        return web.OnStorage(
            [&](dal::MainDB& db) { return db.CrossTable().UpdateSourceSysGraphsAndDash(source, 0, graphs); });
      },
      // A source the server does not know is ErrNotFound, as for the host
      // description (the update alone takes it for a failed write).
      [&web](const std::string& source, const std::string& instanceId) {
        return web.OnStorage([&](dal::MainDB& db) {
          if (util::Error e = db.Sources().GetSource(source).second) return e;
          return db.Sources().UpdateSourceInstanceId(source, instanceId);
        });
      },
      [&web](const std::string& source, const models::SourceInfo& info) {
        return web.OnStorage([&](dal::MainDB& db) { return db.Sources().UpdateSourceInfo(source, info); });
      }};
}

}  // namespace

void HandleApiPing(const WebContext&, httpd::ResponseWriter& w, httpd::Request&) { Respond(w, Ok()); }

void HandleDatapoints(const WebContext& web, httpd::ResponseWriter& w, httpd::Request& r) {
  ServeDatapoints(
      [&web](const dpQueryParams& q, std::vector<dal::Datapoint>* out) { return QuerySeries(*web.series, q, out); }, w,
      r);
}

void HandleAgentGraphs(const WebContext& web, httpd::ResponseWriter& w, httpd::Request& r) {
  Respond(w, AgentGraphsReply(AgentStorageOf(web), r));
}
void HandleAgentInstance(const WebContext& web, httpd::ResponseWriter& w, httpd::Request& r) {
  Respond(w, AgentInstanceReply(AgentStorageOf(web), r));
}
void HandleAgentInfo(const WebContext& web, httpd::ResponseWriter& w, httpd::Request& r) {
  Respond(w, AgentInfoReply(AgentStorageOf(web), r));
}

}  // namespace apis
