// What the web API and the REST API call of alerting and cloud discovery, in
// one place: graph evaluation, the re-evaluation of a saved graph, the alert
// snapshot of the REST status endpoint (all of the alerting object that
// apis::StartWeb was given, kept in the web state), and the immediate fetch
// of an AWS source group. Each is called on the request's thread and returns
// before the handler replies; FetchGroupNow never waits for a fetcher that is
// not running.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "models/alert_snapshot.h"
#include "models/dashboards.h"
#include "util/error.h"

namespace apis::neighbours {

// Evaluates a graph without storing anything; dal::ErrBadInput for a graph
// that fails its check without ids.
std::pair<std::optional<models::GraphBreachInfo>, util::Error> CheckGraph(const models::Graph& g);
// Re-evaluates the stored graph and queues its alert status.
util::Error UpdateOneGraph(std::uint64_t graphId);
// The alert snapshot of the latest alerter run.
models::EmailContentData AlertState();

// Asks cloud discovery to fetch the AWS group now; returns once the fetcher
// has taken the request, at once when it is not running.
void FetchGroupNow(const std::string& group);

}  // namespace apis::neighbours
