// Stand-ins until alerting's and cloud discovery's operations are on main;
// each becomes a one-line call of the real operation (alerting::CheckGraph,
// UpdateOneGraph, GetState, TestEmail, TestHipChat, TestSlack, TestPB,
// TestWebhook; sgfetch::FetchOOB).
#include "apis/neighbours.h"

#include "apis/wrappers.h"
#include "dal/errors.h"
#include "util/log.h"

namespace apis::neighbours {
namespace {

constexpr const char* kNoSender = "notifications are not available in this build";

}  // namespace

std::pair<std::optional<models::GraphBreachInfo>, util::Error> CheckGraph(const models::Graph& g) {
  if (!g.IsValid(false)) {
    util::Logf("alerter: CheckGraph: bad input");
    return {std::nullopt, dal::ErrBadInput};
  }
  models::GraphBreachInfo info;
  info.At = std::chrono::system_clock::now();
  info.Metrics.resize(g.Metrics.size());
  return {info, {}};
}

util::Error UpdateOneGraph(std::uint64_t graphId) {
  if (graphId == 0) return dal::ErrBadInput;
  auto [g, err] = getGraph(graphId);
  if (err) return err;
  if (!g) return dal::ErrNotFound;
  return {};
}

models::EmailContentData AlertState() { return {}; }

std::string TestEmail(const models::NDEmail&) { return kNoSender; }
std::string TestHipChat(const std::string&, const std::string&, const std::string&) { return kNoSender; }
std::string TestSlack(const std::string&, const std::string&) { return kNoSender; }
std::string TestPB(const std::string&) { return kNoSender; }
std::string TestWebhook(const std::string&) { return kNoSender; }

// Becomes sgfetch::FetchOOB(group) (void, takes the group name) once cloud
// discovery provides it.
void FetchGroupNow(const std::string&) {}

}  // namespace apis::neighbours
