#include "apis/webapi/webapi.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <string_view>
#include <utility>

#include "../../httpd/recorder.h"
#include "util/log.h"
#include "util/percent.h"

namespace apis {
namespace {

using httpd::testing::MakeRequest;
using httpd::testing::Recorder;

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

TEST(FirstValueTest, FirstOrEmpty) {
  QueryValues q;
  ASSERT_FALSE(util::ParseQuery("a=1&b=x+y;a=2", &q));
  EXPECT_EQ(FirstValue(q, "a"), "1");
  EXPECT_EQ(FirstValue(q, "b"), "x y");
  EXPECT_EQ(FirstValue(q, "missing"), "");
  q["empty"];
  EXPECT_EQ(FirstValue(q, "empty"), "");
}

// The text replies ({"error": text}, {"rxerror": text}, {"result": text})
// quote their text as every other reply is encoded: by the JSON layer's rules.
// The ASCII rows are the bytes these replies have always had; the others are
// where a hand-written quoting once differed (it let U+2028, U+2029 and
// invalid UTF-8 through as they were, which is not valid JSON).
TEST(TextRepliesTest, QuoteByTheJsonLayersRules) {
  struct {
    const char* name;
    std::string text;
    std::string quoted;
  } cases[] = {
      {"plain", "bad json", "\"bad json\""},
      {"markup, quotes, controls", "a<b>&\"c\"\\\n\x01", "\"a\\u003cb\\u003e\\u0026\\\"c\\\"\\\\\\n\\u0001\""},
      {"tab, carriage return, unit separator, delete", "\t\r\x1f\x7f", "\"\\t\\r\\u001f\x7f\""},
      {"regex message", "parentheses not balanced: (a", "\"parentheses not balanced: (a\""},
      {"valid UTF-8", "caf\xC3\xA9 \xE2\x82\xAC", "\"caf\xC3\xA9 \xE2\x82\xAC\""},
      {"line and paragraph separators", "a\xE2\x80\xA8" "b\xE2\x80\xA9", "\"a\\u2028b\\u2029\""},
      {"invalid UTF-8", "x\xFFy\xC3", "\"x\\ufffdy\\ufffd\""},
  };
  for (const auto& c : cases) {
    const std::pair<const char*, ApiReply> replies[] = {{"rxerror", RxError(c.text)}, {"result", Result(c.text)}};
    for (const auto& [key, reply] : replies) {
      Recorder rec;
      Respond(rec, reply);
      EXPECT_EQ(rec.body, "{\"" + std::string(key) + "\":" + c.quoted + "}") << key << ": " << c.name;
      EXPECT_EQ(rec.status, 200) << key << ": " << c.name;
      EXPECT_EQ(rec.headers.Get("Content-Type"), "application/json") << key << ": " << c.name;
    }
    // The same quoting as a text field of an encoded record.
    Recorder rec;
    Respond(rec, Ok(sample{c.text, 0, {}}));
    EXPECT_EQ(rec.body, "{\"name\":" + c.quoted + ",\"value\":0,\"tags\":null}") << c.name;
  }
}

// One writer gives every error its fixed reply, whatever the handler knew of
// it: the reason goes to the log line alone, never into the reply.
TEST(ErrorRepliesTest, FixedTextsWithTheReasonInTheLog) {
  struct {
    ApiError error;
    const char* body;
  } cases[] = {
      {ReadRequestError(Why("web api: error reading request body: {}", "cut")), R"({"error":"error reading request"})"},
      {BadJson(Why("web api: unmarshal json: {}", "x")), R"({"error":"bad json"})"},
      {BadParams(Why("web api: bad params: {}", "x")), R"({"error":"bad params"})"},
      {BadQueryParams(Why("parseDatapointsQuery: {}", "x")), R"({"error":"bad query params"})"},
      {BadRequest(), R"({"error":"bad request"})"},
      {BadInput(Why("hX: bad input: the address \"{}\" is not host:port", "h")), R"({"error":"bad input"})"},
      {DatabaseError(), R"({"error":"database error"})"},
      {BackendError(), R"({"error":"backend error"})"},
      {JsonError(), R"({"error":"json error"})"},
      {NotImplemented(), R"({"error":"not implemented"})"},
      {Exists(), R"({"exists":true})"},
      {NotFound(Why("hX: no source named [{}]", "ghost")), R"({"notfound":true})"},
  };
  for (const auto& c : cases) {
    util::log::StartCapture();
    Recorder rec;
    Respond(rec, c.error);
    auto lines = util::log::Captured();
    util::log::StopCapture();
    EXPECT_EQ(rec.body, c.body);
    EXPECT_EQ(rec.status, 200) << c.body;
    EXPECT_EQ(rec.headers.Get("Content-Type"), "application/json") << c.body;
    const std::vector<std::string> want =
        c.error.why.Empty() ? std::vector<std::string>{} : std::vector<std::string>{c.error.why.Text()};
    EXPECT_EQ(lines, want) << c.body;
  }
  Recorder ok;
  Respond(ok, Ok());
  EXPECT_EQ(ok.body, "{}");
  Recorder code;
  Respond(code, Code(3));
  EXPECT_EQ(code.body, R"({"code":3})");
}

// The reason's words go with the reply in one header, the reply as it was:
// the same fixed body, status and log line, whatever the words say.
TEST(ReasonHeaderTest, CarriesTheWordsBesideTheFixedReply) {
  struct {
    const char* name;
    ApiReply reply;
    const char* body;
    const char* header;  // nullptr: no header
  } cases[] = {
      {"bad input", BadInput(Why("hX: bad input: {}", "h:abc").Told("the address must be host:port")),
       R"({"error":"bad input"})", "the address must be host:port"},
      {"words without a log line", BadInput(Told("no graph is named")), R"({"error":"bad input"})",
       "no graph is named"},
      {"not found", NotFound(Told("a member is no source")), R"({"notfound":true})", "a member is no source"},
      {"bad json", BadJson(Why("web api: unmarshal json: {}", "x").Told("not the record")), R"({"error":"bad json"})",
       "not the record"},
      {"no words", BadInput(Why("hX: bad input")), R"({"error":"bad input"})", nullptr},
      {"success", Ok(), "{}", nullptr},
      {"test result", Result("bad input", "a room is needed"), R"({"result":"bad input"})", "a room is needed"},
      {"e-mail code", Code(1, "a To address is needed"), R"({"code":1})", "a To address is needed"},
      {"line ends and controls", BadInput(Told("one\r\nX-Evil: 1\ttwo\x7f")), R"({"error":"bad input"})",
       "one%0D%0AX-Evil: 1%09two%7F"},
      {"non-ASCII and percent", BadInput(Told("caf\xC3\xA9 100% \xE2\x80\xA8")), R"({"error":"bad input"})",
       "caf%C3%A9 100%25 %E2%80%A8"},
      {"invalid UTF-8", BadInput(Told("a\xFF\xC3")), R"({"error":"bad input"})", "a%EF%BF%BD%EF%BF%BD"},
  };
  for (auto& c : cases) {
    util::log::StartCapture();
    Recorder rec;
    Respond(rec, c.reply);
    auto lines = util::log::Captured();
    util::log::StopCapture();
    EXPECT_EQ(rec.body, c.body) << c.name;
    EXPECT_EQ(rec.status, 200) << c.name;
    EXPECT_EQ(rec.headers.Get("Content-Type"), "application/json") << c.name;
    EXPECT_EQ(rec.headers.Has(kReasonHeader), c.header != nullptr) << c.name;
    if (c.header != nullptr) {
      EXPECT_EQ(rec.headers.Get(kReasonHeader), c.header) << c.name;
    }
    const ApiError* e = c.reply.error();
    const std::vector<std::string> want =
        e == nullptr || e->why.Empty() ? std::vector<std::string>{} : std::vector<std::string>{e->why.Text()};
    EXPECT_EQ(lines, want) << c.name;
  }
}

// Words of any length make one header line of a bounded size.
TEST(ReasonHeaderTest, LongWordsAreCutAsTheLogCutsAValue) {
  const std::string words = std::string(300, 'a') + std::string(700, '\n');
  Recorder rec;
  Respond(rec, BadInput(Told(words)));
  const std::string header = rec.headers.Get(kReasonHeader);
  EXPECT_EQ(header, std::string(256, 'a') + "...(cut, 1000 bytes)");
  // A character split at the cut is left out whole.
  Recorder split;
  Respond(split, BadInput(Told(std::string(255, 'b') + "\xC3\xA9" + std::string(10, 'c'))));
  EXPECT_EQ(split.headers.Get(kReasonHeader), std::string(255, 'b') + "...(cut, 267 bytes)");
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
    std::optional<ApiError> e = getJsonFromParam(r, accepting);
    EXPECT_EQ(!e, c.ok) << c.name;
    if (e) Respond(rec, *e);
    EXPECT_EQ(rec.body, c.body) << c.name;
    if (!c.ok) {
      EXPECT_EQ(rec.headers.Get("Content-Type"), "application/json") << c.name;
    }
  }
  Recorder rec;
  httpd::Request post = MakeRequest("POST", "/api/v1/x");
  std::optional<ApiError> e = getJson(post, failing);
  ASSERT_TRUE(e);
  Respond(rec, *e);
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
  std::optional<ApiError> e = getJson(post, [&](const std::string&) {
    decoded = true;
    return util::Error();
  });
  ASSERT_TRUE(e);
  Respond(rec, *e);
  auto lines = util::log::Captured();
  util::log::StopCapture();
  EXPECT_FALSE(decoded);
  EXPECT_EQ(rec.status, 200);
  EXPECT_EQ(rec.body, "{\"error\":\"error reading request\"}");
  EXPECT_EQ(rec.headers.Get("Content-Type"), "application/json");
  EXPECT_EQ(lines, std::vector<std::string>{"web api: error reading request body: http: request body too large"});
}

TEST(RenderOKTest, EncodesRecordsAndWritesNothingOnFailure) {
  Recorder rec;
  Respond(rec, Ok(sample{"a<b", 1.5, {}}));
  EXPECT_EQ(rec.body, "{\"name\":\"a\\u003cb\",\"value\":1.5,\"tags\":null}");
  EXPECT_EQ(rec.headers.Get("Content-Type"), "application/json");
  util::log::StartCapture();
  Recorder nan;
  Respond(nan, Ok(sample{"x", NAN, {}}));
  auto lines = util::log::Captured();
  util::log::StopCapture();
  EXPECT_EQ(nan.body, "");
  EXPECT_EQ(nan.status, 0);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].rfind("web api: unable to send back response: ", 0), 0u);
}

}  // namespace
}  // namespace apis
