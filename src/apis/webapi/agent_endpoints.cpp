#include "apis/webapi/agent_endpoints.h"

#include <memory>

#include "apis/webapi/webapi.h"
#include "util/json.h"

namespace apis {

AgentHandlers MakeAgentHandlers(AgentStorage storage) {
  auto s = std::make_shared<const AgentStorage>(std::move(storage));
  AgentHandlers h;

  h.graphs = [s](httpd::ResponseWriter& w, httpd::Request& r) {
    models::AgentReport report;
    if (!getJson(w, r, Into(&report))) return;
    if (!report.IsValid(false)) return renderError(w, "bad request");
    if (s->sysGraphs(report.Source, report.Graphs)) return renderError(w, "backend error");
    renderEmptyOK(w);
  };

  h.instance = [s](httpd::ResponseWriter& w, httpd::Request& r) {
    models::AgentInstanceReport report;
    if (!getJson(w, r, Into(&report))) return;
    if (report.Source.empty() || report.InstanceId.empty()) return renderError(w, "bad request");
    if (s->instanceId(report.Source, report.InstanceId)) return renderError(w, "database error");
    renderEmptyOK(w);
  };

  h.info = [s](httpd::ResponseWriter& w, httpd::Request& r) {
    models::AgentSourceInfoReport report;
    if (!getJson(w, r, Into(&report))) return;
    if (report.Source.empty() || report.Info.Version != 1) return renderError(w, "bad request");
    if (s->sourceInfo(report.Source, report.Info)) return renderError(w, "database error");
    renderEmptyOK(w);
  };
  return h;
}

}  // namespace apis
