/*
 * Registers the three agent report handlers in the route table; each decodes the JSON body into a
 * fresh record, checks it, hands it to one storage function and answers an error text or an empty
 * OK. The storage functions move once into a shared pointer that every handler copy holds.
 */
#include "apis/agent_endpoints.h"

#include <memory>

#include "apis/webapi.h"
#include "util/json.h"

namespace apis {
namespace {

// The decoder writes into the caller's record, which must live until getJson has run it.
template <class T>
JsonDecoder into(T* record) {
  return [record](const std::string& text) { return util::json::Decode(text, record); };
}

}  // namespace

void AddAgentHandlers(HandlerTable& table, AgentStorage storage) {
  auto s = std::make_shared<const AgentStorage>(std::move(storage));

  table["hAgentGraphs"] = [s](httpd::ResponseWriter& w, httpd::Request& r) {
    models::AgentReport report;
    if (!getJson(w, r, into(&report))) return;
    if (!report.IsValid(false)) return renderError(w, "bad request");
    if (s->sysGraphs(report.Source, report.Graphs)) return renderError(w, "backend error");
    renderEmptyOK(w);
  };

  table["hAgentInstance"] = [s](httpd::ResponseWriter& w, httpd::Request& r) {
    models::AgentInstanceReport report;
    if (!getJson(w, r, into(&report))) return;
    if (report.Source.empty() || report.InstanceId.empty()) return renderError(w, "bad request");
    if (s->instanceId(report.Source, report.InstanceId)) return renderError(w, "database error");
    renderEmptyOK(w);
  };

  table["hAgentInfo"] = [s](httpd::ResponseWriter& w, httpd::Request& r) {
    models::AgentSourceInfoReport report;
    if (!getJson(w, r, into(&report))) return;
    // Only host descriptions of version 1 are accepted.
    if (report.Source.empty() || report.Info.Version != 1) return renderError(w, "bad request");
    if (s->sourceInfo(report.Source, report.Info)) return renderError(w, "database error");
    renderEmptyOK(w);
  };
}

}  // namespace apis
