// Alerting's operations, on the object StartWeb was given, and cloud
// discovery's immediate fetch.
#include "apis/webapi/neighbours.h"

#include "alerting/alerting.h"
#include "apis/web/web_state.h"
#include "sgfetch/sgfetch.h"

namespace apis::neighbours {
namespace {

const alerting::Alerting& alerts() { return *Web().alerting; }

}  // namespace

std::pair<std::optional<models::GraphBreachInfo>, util::Error> CheckGraph(const models::Graph& g) {
  return alerts().CheckGraph(g);
}
util::Error UpdateOneGraph(std::uint64_t graphId) { return alerts().UpdateOneGraph(graphId); }
models::EmailContentData AlertState() { return alerts().GetState(); }

void FetchGroupNow(const std::string& group) { sgfetch::FetchOOB(group); }

}  // namespace apis::neighbours
