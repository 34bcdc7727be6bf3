#include "apis/handlers.h"

#include "apis/agent_endpoints.h"
#include "apis/datapoints.h"
#include "apis/webapi.h"
#include "apis/wrappers.h"
#include "util/log.h"

namespace apis {

void hPing(httpd::ResponseWriter& w, httpd::Request&) {
  w.Header().Set("Content-Type", "text/plain");
  w.WriteHeader(200);
  if (httpd::WriteResult wr = w.Write("OK"); wr.err) util::Logf("hPing: error writing response: {}", wr.err);
}

void hApiPing(httpd::ResponseWriter& w, httpd::Request&) { renderEmptyOK(w); }

HandlerTable BuiltHandlers() {
  HandlerTable t;
  t["hPing"] = hPing;
  t["hApiPing"] = hApiPing;
  t["hDatapoints"] = MakeDatapointsHandler(queryDatapoints);
  AddAgentHandlers(t, AgentStorage{updateSourceSysGraphsAndDash, updateSourceInstanceId, updateSourceInfo});
  return t;
}

}  // namespace apis
