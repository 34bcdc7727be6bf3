/*
 * Tests the datapoints endpoint pieces: query parsing into dpQueryParams, the gap threshold
 * derived from range and graph width, rendering points as JSON with gaps and min/max, and the
 * handler built around a reader callback. ParseDatapointsQueryText returns an error whose message
 * names the fault. ParseDatapointsQuery turns it into an ApiError, which Respond writes as the
 * generic "bad query params" reply, and a log line keeps the detail. The handler parses the query,
 * calls the reader with the parsed parameters and renders what it returns.
 */
#include "apis/webapi/datapoints.h"

#include "dal/errors.h"

#include <gtest/gtest.h>

#include <cmath>

#include "../../httpd/recorder.h"
#include "util/log.h"

namespace apis {
namespace {

using httpd::testing::MakeRequest;
using httpd::testing::Recorder;

// Smallest accepted query: nonzero from, to after from, graph type 0 and interval 0.
const char* kBase = "source=web1&metric=cpu&from=100&to=1000&graphType=0&interval=0";

TEST(ParseDatapointsQueryTest, Accepted) {
  dpQueryParams p;
  // An empty error means the query was accepted.
  ASSERT_FALSE(ParseDatapointsQueryText(MakeRequest("GET", "/api/v1/datapoints", kBase), &p));
  EXPECT_EQ(p.source, "web1");
  EXPECT_EQ(p.from, 100u);
  EXPECT_EQ(p.to, 1000u);
  EXPECT_FALSE(p.noneg);

  ASSERT_FALSE(ParseDatapointsQueryText(
      MakeRequest("GET", "", std::string(kBase) + "&stype=0&ctype=7&gw=&noneg=1&source=other"), &p));
  // The same query parsed with stype=1 takes ctype 2, so ctype only counts for a group query.
  EXPECT_EQ(p.combine, 0u);  // a source query has no combine type
  EXPECT_EQ(p.graphWidth, 0u);
  EXPECT_TRUE(p.noneg);
  EXPECT_EQ(p.source, "web1");  // the first value wins

  ASSERT_FALSE(ParseDatapointsQueryText(
      MakeRequest("GET", "", "source=g+1&metric=m%3Ax&from=1&to=2&graphType=1&interval=60&stype=1&ctype=2&gw=300"),
      &p));
  // Values are form-decoded: '+' becomes a space and %3A a colon.
  EXPECT_EQ(p.source, "g 1");
  EXPECT_EQ(p.metric, "m:x");
  EXPECT_EQ(p.sourceType, 1u);
  EXPECT_EQ(p.combine, 2u);
  EXPECT_EQ(p.graphWidth, 300u);

  // p still holds noneg true from the earlier parse, so this shows "true" does not set the flag
  // the way "1" does.
  ASSERT_FALSE(ParseDatapointsQueryText(MakeRequest("GET", "", std::string(kBase) + "&noneg=true"), &p));
  EXPECT_FALSE(p.noneg);
}

TEST(ParseDatapointsQueryTest, Rejected) {
  // The first three cases show that a missing or empty "to" or "from" is named in the message. The
  // nullptr cases must fail, but their message is not compared: a negative from, a non-numeric or
  // 20-digit gw, and a bad percent escape.
  struct {
    const char* query;
    const char* err;
  } cases[] = {
      {"source=a&metric=b&from=1&graphType=0&interval=0", "param to not found"},
      {"source=a&metric=b&to=1&graphType=0&interval=0", "param from not found"},
      {"source=a&metric=b&from=1&to=&graphType=0&interval=0", "param to not found"},
      {"source=a&metric=b&from=0&to=5&graphType=0&interval=0", "invalid parameters"},
      {"source=a&metric=b&from=1&to=0&graphType=0&interval=0", "invalid parameters"},
      {"metric=b&from=1&to=5&graphType=0&interval=0", "invalid parameters"},
      {"source=a&from=1&to=5&graphType=0&interval=0", "invalid parameters"},
      {"source=a&metric=b&from=1&to=5&graphType=6&interval=0", "invalid parameters"},
      {"source=a&metric=b&from=1&to=5&graphType=1&interval=0", "invalid interval"},
      {"source=a&metric=b&from=1&to=5&graphType=0&interval=0&stype=2", "invalid source type"},
      {"source=a&metric=b&from=1&to=5&graphType=0&interval=0&stype=1", "invalid combine type"},
      {"source=a&metric=b&from=1&to=5&graphType=0&interval=0&stype=1&ctype=3", "invalid combine type"},
      {"source=a&metric=b&from=-1&to=5&graphType=0&interval=0", nullptr},
      {"source=a&metric=b&from=1&to=5&graphType=0&interval=0&gw=abc", nullptr},
      {"source=a&metric=b&from=1&to=5&graphType=0&interval=0&gw=99999999999999999999", nullptr},
      {"source=%zz&metric=b&from=1&to=5&graphType=0&interval=0", nullptr},
  };
  for (const auto& c : cases) {
    dpQueryParams p;
    util::Error e = ParseDatapointsQueryText(MakeRequest("GET", "", c.query), &p);
    // Every case must be refused.
    ASSERT_TRUE(e) << c.query;
    if (c.err) {
      EXPECT_EQ(e.Message(), c.err) << c.query;
    }
  }
}

TEST(ParseDatapointsQueryTest, ReplyAndLogLine) {
  util::log::StartCapture();
  Recorder rec;
  dpQueryParams p;
  // The query lacks "to", so parsing fails.
  std::optional<ApiError> e = ParseDatapointsQuery(MakeRequest("GET", "", "source=a&metric=b&from=1"), &p);
  ASSERT_TRUE(e);
  Respond(rec, *e);
  auto lines = util::log::Captured();
  util::log::StopCapture();
  EXPECT_EQ(rec.status, 200);
  EXPECT_EQ(rec.headers.Get("Content-Type"), "application/json");
  EXPECT_EQ(rec.body, "{\"error\":\"bad query params\"}");
  ASSERT_EQ(lines.size(), 1u);
  // The log keeps the detailed message while the reply stays generic.
  EXPECT_EQ(lines[0], "parseDatapointsQuery: param to not found");
}

TEST(GapThresholdTest, Table) {
  // The rows fit 3 x (to - from) / gw with a floor of 180, and 180 also when gw is 0: 3 x 900 / 10
  // = 270, 3 x 3600 / 20 = 540, while 3 x 900 / 100 = 27 is raised to 180.
  struct {
    std::uint64_t from, to, gw, want;
  } cases[] = {{1, 901, 0, 180},
               {1, 901, 10, 270},
               {1, 901, 100, 180},
               {0, 3600, 20, 540},
               // 3 x (to - from) / gw beyond 2^64 is clamped to the largest threshold.
               {1, UINT64_MAX, 3, UINT64_MAX},
               {1, UINT64_MAX, 1, UINT64_MAX},
               {0, UINT64_MAX / 2, 1, UINT64_MAX}};
  for (const auto& c : cases) {
    dpQueryParams q;
    q.from = c.from;
    q.to = c.to;
    q.graphWidth = c.gw;
    EXPECT_EQ(GapThreshold(q), c.want) << c.from << ".." << c.to << " gw " << c.gw;
  }
}

std::string render(const dpQueryParams& q, const std::vector<dal::Datapoint>& points) {
  Recorder rec;
  RenderDatapoints(q, rec, points);
  return rec.body;
}

// With range 1..1000 and gw 0 the threshold is 180. A null pair is inserted one second after and
// one second before a gap wider than that: 160 to 500 gives nulls at 161 and 499. A gap of exactly
// 180 (10 to 190) inserts none, but 181 does. NaN and infinite values render as null and are left
// out of min and max. When no finite value exists, the min and max keys are absent.
TEST(RenderDatapointsTest, GapsNullsMinAndMax) {
  dpQueryParams q;
  q.from = 1;
  q.to = 1000;
  EXPECT_EQ(render(q, {{100, 1.5}, {160, NAN}, {500, 2.0}}),
            "{\"data\":[[100,1.5],[160,null],[161,null],[499,null],[500,2]], \"min\":1.5, \"max\":2}");
  EXPECT_EQ(render(q, {}), "{\"data\":[]}");
  EXPECT_EQ(render(q, {{10, NAN}, {20, NAN}}), "{\"data\":[[10,null],[20,null]]}");
  EXPECT_EQ(render(q, {{10, 1}, {190, 2}}), "{\"data\":[[10,1],[190,2]], \"min\":1, \"max\":2}");
  EXPECT_EQ(render(q, {{10, 1}, {191, 2}}),
            "{\"data\":[[10,1],[11,null],[190,null],[191,2]], \"min\":1, \"max\":2}");
  EXPECT_EQ(render(q, {{10, INFINITY}, {20, -3}}), "{\"data\":[[10,null],[20,-3]], \"min\":-3, \"max\":-3}");
}

// The threshold is clamped to UINT64_MAX, so even a gap close to 2^64 is not wider than it and no
// nulls are added.
TEST(RenderDatapointsTest, HugeRangeOverFewPixelsMarksNoGap) {
  dpQueryParams q;
  q.from = 1;
  q.to = UINT64_MAX;
  q.graphWidth = 3;
  EXPECT_EQ(render(q, {{10, 1}, {UINT64_MAX - 1, 2}}),
            "{\"data\":[[10,1],[18446744073709551614,2]], \"min\":1, \"max\":2}");
}

TEST(RenderDatapointsTest, OneWritePerPointAndStopsAtAFailedWrite) {
  dpQueryParams q;
  q.from = 1;
  q.to = 1000;
  Recorder all;
  RenderDatapoints(q, all, {{10, 1}, {20, 2}, {30, 3}});
  // A single write carries each point.
  EXPECT_EQ(all.writes, 5);  // opening, three points, closing

  util::log::StartCapture();
  Recorder broken;
  // Two writes succeed before a write fails. The body ends after the first point, no closing
  // follows, and one log line records the failure.
  broken.failAfter = 2;
  RenderDatapoints(q, broken, {{10, 1}, {20, 2}, {30, 3}});
  auto lines = util::log::Captured();
  util::log::StopCapture();
  EXPECT_EQ(broken.body, "{\"data\":[[10,1],");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "web: error writing out datapoints response: write: broken pipe");
}

TEST(DatapointsHandlerTest, StorageErrorsAndEmptySeries) {
  httpd::Request r = MakeRequest("GET", "/api/v1/datapoints", kBase);
  Recorder failed;
  // A reader failing with ErrShutdown gives the generic "database error"; the reason names the
  // queried metric.
  MakeDatapointsHandler([](const dpQueryParams&, std::vector<dal::Datapoint>*) { return dal::ErrShutdown; })(failed,
                                                                                                             r);
  EXPECT_EQ(failed.body, "{\"error\":\"database error\"}");
  EXPECT_EQ(failed.headers.Get("X-Korvane-Reason"),
            "the samples of \"cpu\" could not be read: the server is shutting down");
  Recorder empty;
  dpQueryParams seen;
  // A reader that succeeds without adding points yields an empty data array; seen shows it got the
  // parsed query.
  MakeDatapointsHandler([&](const dpQueryParams& q, std::vector<dal::Datapoint>*) {
    seen = q;
    return util::Error();
  })(empty, r);
  EXPECT_EQ(empty.body, "{\"data\":[]}");
  EXPECT_EQ(seen.metric, "cpu");
}

}  // namespace
}  // namespace apis
