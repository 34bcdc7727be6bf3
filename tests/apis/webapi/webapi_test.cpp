#include "apis/webapi/webapi.h"

#include <gtest/gtest.h>

#include <cmath>

#include "../../httpd/recorder.h"
#include "util/log.h"

namespace apis {
namespace {

using httpd::testing::MakeRequest;
using httpd::testing::Recorder;

TEST(ParseQueryTest, FormRules) {
  QueryValues q;
  ASSERT_FALSE(ParseQuery("a=1&b=x+y;a=2&&c&d=%3C%26%3E", &q));
  EXPECT_EQ(q["a"], (std::vector<std::string>{"1", "2"}));
  EXPECT_EQ(FirstValue(q, "b"), "x y");
  EXPECT_TRUE(q.count("c"));
  EXPECT_EQ(FirstValue(q, "d"), "<&>");
  EXPECT_EQ(FirstValue(q, "missing"), "");
  QueryValues bad;
  util::Error e = ParseQuery("a=%zz&b=1", &bad);
  ASSERT_TRUE(e);
  EXPECT_EQ(e.Message(), "malformed escape \"%zz\" in query");
}

TEST(JsonQuoteTest, EscapesMarkup) {
  EXPECT_EQ(JsonQuote("a<b>&\"c\"\\\n\x01"), "\"a\\u003cb\\u003e\\u0026\\\"c\\\"\\\\\\n\\u0001\"");
}

TEST(GetJsonTest, Replies) {
  auto failing = [](const std::string&) { return util::Error::New("unexpected end of JSON input"); };
  auto accepting = [](const std::string&) { return util::Error(); };
  struct {
    const char* name;
    std::string query;
    bool ok;
    const char* body;
  } cases[] = {
      {"no data", "x=1", false, "{\"error\":\"bad params\"}"},
      {"empty data", "data=", false, "{\"error\":\"bad params\"}"},
      {"bad escape", "data=%zz", false, "{\"error\":\"bad params\"}"},
      {"data", "data=%7B%7D", true, ""},
  };
  for (const auto& c : cases) {
    Recorder rec;
    httpd::Request r = MakeRequest("GET", "/api/v1/x", c.query);
    EXPECT_EQ(getJsonFromParam(rec, r, accepting), c.ok) << c.name;
    EXPECT_EQ(rec.body, c.body) << c.name;
    if (!c.ok) {
      EXPECT_EQ(rec.headers.Get("Content-Type"), "application/json") << c.name;
    }
  }
  Recorder rec;
  httpd::Request post = MakeRequest("POST", "/api/v1/x");
  EXPECT_FALSE(getJson(rec, post, failing));
  EXPECT_EQ(rec.body, "{\"error\":\"bad json\"}");
  EXPECT_EQ(rec.status, 200);
}

// A body the server did not read (beyond its bound) is a failure to read the
// request, never decoded, whatever the decoder would say.
TEST(GetJsonTest, UnreadBodyIsAReadFailure) {
  util::log::StartCapture();
  Recorder rec;
  httpd::Request post = MakeRequest("POST", "/api/v1/x");
  post.bodyError = "http: request body too large";
  bool decoded = false;
  EXPECT_FALSE(getJson(rec, post, [&](const std::string&) {
    decoded = true;
    return util::Error();
  }));
  auto lines = util::log::Captured();
  util::log::StopCapture();
  EXPECT_FALSE(decoded);
  EXPECT_EQ(rec.status, 200);
  EXPECT_EQ(rec.body, "{\"error\":\"error reading request\"}");
  EXPECT_EQ(rec.headers.Get("Content-Type"), "application/json");
  EXPECT_EQ(lines, std::vector<std::string>{"web api: error reading request body: http: request body too large"});
}

struct sample {
  std::string Name;
  double Value = 0;
  std::vector<std::string> Tags;
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("name", s.Name);
    v("value", s.Value);
    v("tags", s.Tags);
  }
};

TEST(RenderOKTest, EncodesRecordsAndWritesNothingOnFailure) {
  Recorder rec;
  renderOK(rec, sample{"a<b", 1.5, {}});
  EXPECT_EQ(rec.body, "{\"name\":\"a\\u003cb\",\"value\":1.5,\"tags\":null}");
  EXPECT_EQ(rec.headers.Get("Content-Type"), "application/json");
  util::log::StartCapture();
  Recorder nan;
  renderOK(nan, sample{"x", NAN, {}});
  auto lines = util::log::Captured();
  util::log::StopCapture();
  EXPECT_EQ(nan.body, "");
  EXPECT_EQ(nan.status, 0);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].rfind("web api: unable to send back response: ", 0), 0u);
}

}  // namespace
}  // namespace apis
