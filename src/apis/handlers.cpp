#include "apis/handlers.h"

#include "apis/agent_endpoints.h"
#include "apis/datapoints.h"
#include "apis/webapi.h"
#include "apis/wrappers.h"
#include "util/log.h"

namespace apis {

void hPing(ResponseWriter& w, Request&) {
  w.Header().Set("Content-Type", "text/plain");
  w.WriteHeader(200);
  if (WriteResult wr = w.Write("OK"); wr.err) util::Logf("hPing: error writing response: {}", wr.err);
}

void hApiPing(ResponseWriter& w, Request&) { renderEmptyOK(w); }

HandlerTable BuiltHandlers() {
  HandlerTable t;
  t["hPing"] = hPing;
  t["hApiPing"] = hApiPing;
  t["hDatapoints"] = MakeDatapointsHandler(queryDatapoints);
  AddAgentHandlers(t, AgentStorage{updateSourceSysGraphsAndDash, updateSourceInstanceId, updateSourceInfo});
  return t;
}

}  // namespace apis
