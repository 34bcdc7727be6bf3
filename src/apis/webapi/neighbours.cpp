// Alerting's operations and cloud discovery's immediate fetch.
#include "apis/webapi/neighbours.h"

#include "alerting/alerting.h"
#include "sgfetch/sgfetch.h"

namespace apis::neighbours {

std::pair<std::optional<models::GraphBreachInfo>, util::Error> CheckGraph(const models::Graph& g) {
  return alerting::CheckGraph(g);
}
util::Error UpdateOneGraph(std::uint64_t graphId) { return alerting::UpdateOneGraph(graphId); }
models::EmailContentData AlertState() { return alerting::GetState(); }

std::string TestEmail(const models::NDEmail& dest) { return alerting::TestEmail(dest); }
std::string TestHipChat(const std::string& room, const std::string& token, const std::string& server) {
  return alerting::TestHipChat(room, token, server);
}
std::string TestSlack(const std::string& channel, const std::string& url) { return alerting::TestSlack(channel, url); }
std::string TestPB(const std::string& token) { return alerting::TestPB(token); }
std::string TestWebhook(const std::string& url) { return alerting::TestWebhook(url); }

void FetchGroupNow(const std::string& group) { sgfetch::FetchOOB(group); }

}  // namespace apis::neighbours
