// Alerting's operations, on the object StartWeb was given, and cloud
// discovery's immediate fetch.
#include "apis/webapi/neighbours.h"

#include "alerting/alerting.h"
#include "apis/web/web_state.h"
#include "sgfetch/web_bridge.h"  // temporary: until main hands the web layer its fetcher

namespace apis::neighbours {
namespace {

const alerting::Alerting& alerts() { return *Web().alerting; }

}  // namespace

std::pair<std::optional<models::GraphBreachInfo>, util::Error> CheckGraph(const models::Graph& g) {
  return alerts().CheckGraph(g);
}
util::Error UpdateOneGraph(std::uint64_t graphId) { return alerts().UpdateOneGraph(graphId); }
models::EmailContentData AlertState() { return alerts().GetState(); }

std::string TestEmail(const models::NDEmail& dest) { return alerts().TestEmail(dest); }
std::string TestHipChat(const std::string& room, const std::string& token, const std::string& server) {
  return alerts().TestHipChat(room, token, server);
}
std::string TestSlack(const std::string& channel, const std::string& url) { return alerts().TestSlack(channel, url); }
std::string TestPB(const std::string& token) { return alerts().TestPB(token); }
std::string TestWebhook(const std::string& url) { return alerts().TestWebhook(url); }

void FetchGroupNow(const std::string& group) { sgfetch::FetchOOB(group); }

}  // namespace apis::neighbours
