// The small handlers of both servers (the pings) and the routed forms of the
// handlers that are built on injected storage (datapoints, agent reports),
// bound here to the real storage wrappers.
#include "apis/handlers.h"

#include "apis/agent_endpoints.h"
#include "apis/datapoints.h"
#include "apis/webapi.h"
#include "apis/wrappers.h"
#include "util/log.h"

namespace apis {
namespace {

const AgentHandlers& agentHandlers() {
  static const AgentHandlers h =
      MakeAgentHandlers(AgentStorage{updateSourceSysGraphsAndDash, updateSourceInstanceId, updateSourceInfo});
  return h;
}

}  // namespace

void hPing(httpd::ResponseWriter& w, httpd::Request&) {
  w.Header().Set("Content-Type", "text/plain");
  w.WriteHeader(200);
  if (httpd::WriteResult wr = w.Write("OK"); wr.err) util::Logf("hPing: error writing response: {}", wr.err);
}

void hApiPing(httpd::ResponseWriter& w, httpd::Request&) { renderEmptyOK(w); }

void hDatapoints(httpd::ResponseWriter& w, httpd::Request& r) {
  static const httpd::Handler h = MakeDatapointsHandler(queryDatapoints);
  h(w, r);
}

void hAgentGraphs(httpd::ResponseWriter& w, httpd::Request& r) { agentHandlers().graphs(w, r); }
void hAgentInstance(httpd::ResponseWriter& w, httpd::Request& r) { agentHandlers().instance(w, r); }
void hAgentInfo(httpd::ResponseWriter& w, httpd::Request& r) { agentHandlers().info(w, r); }

}  // namespace apis
