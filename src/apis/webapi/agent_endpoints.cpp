/*
 * Answers the agents' three reports: graphs, instance id and host description. Each Reply decodes
 * the JSON body and refuses with BadRequest a report whose Problem() is not empty. It then stores
 * the report through the matching AgentStorage function and maps any storage error to a reply.
 * MakeAgentHandlers puts one AgentStorage behind a shared const pointer that all three handlers
 * share, and each handler sends its reply with Respond.
 */
#include "apis/webapi/agent_endpoints.h"

#include <memory>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "apis/webapi/webapi.h"
#include "dal/errors.h"
#include "util/json.h"

namespace apis {
namespace {

// The reason why (its log line) with the words of a report that storage
// answered ErrNotFound: the server has no source of that name (yet, or any
// more). Storage did not fail: a source is made by its first samples or its
// graphs report.
Reason unknownSource(Reason why, std::string_view what, const std::string& source) {
  // Keeps the log line of why and adds text for the client naming the source and what makes it
  // known.
  return std::move(why).Told(fmt::format(
      "{}: the source \"{}\" is not known to the server (yet): its first samples or its graphs report make it known",
      what, source));
}

}  // namespace

ApiReply AgentGraphsReply(const AgentStorage& s, const httpd::Request& r) {
  models::AgentReport report;
  if (std::optional<ApiError> e = getJson(r, Into(&report))) return *e;
  if (std::string p = report.Problem(false); !p.empty()) return BadRequest(Told(std::move(p)));
  // There is no ErrNotFound case here: any storage error of a graphs report becomes a
  // BackendError.
  if (util::Error e = s.sysGraphs(report.Source, report.Graphs)) {
    return BackendError(FailedInStorage("the graphs report could not be stored", e));
  }
  return Ok();
}

ApiReply AgentInstanceReply(const AgentStorage& s, const httpd::Request& r) {
  models::AgentInstanceReport report;
  if (std::optional<ApiError> e = getJson(r, Into(&report))) return *e;
  if (std::string p = report.Problem(); !p.empty()) return BadRequest(Told(std::move(p)));
  if (util::Error e = s.instanceId(report.Source, report.InstanceId)) {
    constexpr std::string_view what = "the instance report could not be stored";
    // Only ErrNotFound gets the unknown-source text. Any other error is reported as a storage
    // failure.
    if (e == dal::ErrNotFound) {
      return DatabaseError(
          unknownSource(Why("hAgentInstance: source [{}] is not known", report.Source), what, report.Source));
    }
    return DatabaseError(FailedInStorage(what, e));
  }
  return Ok();
}

ApiReply AgentInfoReply(const AgentStorage& s, const httpd::Request& r) {
  models::AgentSourceInfoReport report;
  if (std::optional<ApiError> e = getJson(r, Into(&report))) return *e;
  if (std::string p = report.Problem(); !p.empty()) return BadRequest(Told(std::move(p)));
  if (util::Error e = s.sourceInfo(report.Source, report.Info)) {
    constexpr std::string_view what = "the host description could not be stored";
    // (storage's own line names the source)
    if (e == dal::ErrNotFound) return DatabaseError(unknownSource(Reason(), what, report.Source));
    return DatabaseError(FailedInStorage(what, e));
  }
  return Ok();
}

AgentHandlers MakeAgentHandlers(AgentStorage storage) {
  auto s = std::make_shared<const AgentStorage>(std::move(storage));
  AgentHandlers h;
  h.graphs = [s](httpd::ResponseWriter& w, httpd::Request& r) { Respond(w, AgentGraphsReply(*s, r)); };
  h.instance = [s](httpd::ResponseWriter& w, httpd::Request& r) { Respond(w, AgentInstanceReply(*s, r)); };
  h.info = [s](httpd::ResponseWriter& w, httpd::Request& r) { Respond(w, AgentInfoReply(*s, r)); };
  return h;
}

}  // namespace apis
