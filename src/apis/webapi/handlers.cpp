// The agent data server's ping and the routed forms of the handlers that are
// built on injected storage (datapoints, agent reports), bound here to the
// real storage wrappers.
#include "apis/webapi/handlers.h"

#include "apis/store/wrappers.h"
#include "apis/webapi/agent_endpoints.h"
#include "apis/webapi/datapoints.h"
#include "apis/webapi/webapi.h"

namespace apis {
namespace {

const AgentHandlers& agentHandlers() {
  static const AgentHandlers h =
      MakeAgentHandlers(AgentStorage{updateSourceSysGraphsAndDash, updateSourceInstanceId, updateSourceInfo});
  return h;
}

}  // namespace

void hApiPing(httpd::ResponseWriter& w, httpd::Request&) { Respond(w, Ok()); }

void hDatapoints(httpd::ResponseWriter& w, httpd::Request& r) {
  static const httpd::Handler h = MakeDatapointsHandler(queryDatapoints);
  h(w, r);
}

void hAgentGraphs(httpd::ResponseWriter& w, httpd::Request& r) { agentHandlers().graphs(w, r); }
void hAgentInstance(httpd::ResponseWriter& w, httpd::Request& r) { agentHandlers().instance(w, r); }
void hAgentInfo(httpd::ResponseWriter& w, httpd::Request& r) { agentHandlers().info(w, r); }

}  // namespace apis
