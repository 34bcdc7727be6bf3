// The graph check of the graph editor when the samples of its metrics cannot
// be read: the fixed reply of a refused check, and the words that say what
// could not be done.
#include <gtest/gtest.h>

#include <memory>

#include "../../httpd/recorder.h"
#include "alerting/alerting.h"
#include "apis/webapi/handlers.h"
#include "dal/errors.h"
#include "util/log.h"
#include "util/percent.h"

namespace apis {
namespace {

using httpd::testing::MakeRequest;
using httpd::testing::Recorder;

// A store whose samples cannot be read, for the reason err.
class UnreadableStore final : public alerting::Store {
 public:
  // Every method returns err_ with an empty value, so each read the alerting makes fails the same
  // way.
  explicit UnreadableStore(util::Error err) : err_(std::move(err)) {}
  std::pair<std::vector<models::Graph>, util::Error> GetGraphs() override { return {{}, err_}; }
  std::pair<std::optional<models::Graph>, util::Error> GetGraph(std::uint64_t) override { return {{}, err_}; }
  std::pair<std::vector<dal::Datapoint>, util::Error> QueryMetric(const models::Graph&, const models::GraphMetric&,
                                                                  std::uint64_t, std::uint64_t) override {
    return {{}, err_};
  }
  std::pair<alerting::DownLists, util::Error> UpdateAlertsDown(std::uint64_t) override { return {{}, err_}; }
  std::pair<std::string, util::Error> GetDashName(std::uint64_t) override { return {"", err_}; }
  std::pair<std::string, util::Error> ConfigGet(const std::string&) override { return {"", err_}; }
  // Reports are accepted and dropped.
  void ReportStatus(const models::Graph&, const models::GraphBreachInfo&) override {}
  void ReportHistory(const models::AlertHistoryEntry&) override {}

 private:
  util::Error err_;
};

// The graph has a critub threshold, so the check must read samples. Each case gets the fixed "bad
// input" reply with status 200, and only the reason header tells a storage failure from a
// shutdown.
TEST(AlertCheckTest, SamplesThatCannotBeReadAreSaidBesideTheFixedReply) {
  const std::string graph =
      R"({"id":1,"dashid":1,"gtype":0,"interval":0,"ptype":0,"name":"CPU","metrics":[{"stype":0,"source":"web1",)"
      R"("metric":"cpu","ctype":0,"thresholds":{"critub":1}}]})";
  struct {
    util::Error err;
    const char* words;
  } cases[] = {
      {dal::ErrDatabase, "the samples of the graph's metrics could not be read: the server's storage failed (the "
                         "server log says why)"},
      {dal::ErrShutdown, "the samples of the graph's metrics could not be read: the server is shutting down"},
  };
  for (const auto& c : cases) {
    WebContext web;
    // A fresh Alerting per case, with default options, the failing store and the system clock.
    web.alerting = std::make_shared<alerting::Alerting>(alerting::AlertingOptions{},
                                                        std::make_shared<UnreadableStore>(c.err), util::SystemClock());
    Recorder rec;
    // The graph JSON travels percent-encoded in the data query parameter.
    httpd::Request r = MakeRequest("GET", "/api/v1/alertcheck", "data=" + util::PercentEncode(graph));
    // Capture wraps the handler call; its lines are not checked.
    util::log::StartCapture();
    HandleAlertCheck(web, rec, r);
    util::log::StopCapture();
    EXPECT_EQ(rec.status, 200) << c.words;
    EXPECT_EQ(rec.body, R"({"error":"bad input"})") << c.words;
    EXPECT_EQ(rec.headers.Get("X-Korvane-Reason"), c.words);
  }
}

}  // namespace
}  // namespace apis
