/*
 * Tests the three agent report handlers made by MakeAgentHandlers. Each test sends a request
 * through a Recorder and checks the JSON reply, the reason header and what reached storage.
 * fakeStorage binds three callbacks into an AgentStorage; each callback counts the call, keeps its
 * last arguments and returns a preset error, so one fake serves both to inspect stores and to
 * force storage failures. tableOf keys the handlers by name. call expects status 200 and a JSON
 * content type for every reply, so refusals and failures differ only in body and reason header.
 */
#include "apis/webapi/agent_endpoints.h"

#include <gtest/gtest.h>

#include <map>

#include "dal/errors.h"
#include "../../httpd/recorder.h"
#include "util/log.h"

namespace apis {
namespace {

using httpd::testing::Recorder;

// Storage stand-in: records what was stored and answers with err.
struct fakeStorage {
  // Returned by every bound callback. A default-constructed error is the success case the accepted
  // reports rely on; the lambdas read it through the captured this at each call.
  util::Error err;
  // One counter for all three callbacks, so 0 proves that no report of any kind reached storage.
  int calls = 0;
  std::string source;
  std::string instanceId;
  std::size_t graphs = 0;
  std::string agentVersion;

  // Each lambda captures this, so this fakeStorage must outlive the AgentStorage and every handler
  // built from it; each test keeps both in one scope.
  AgentStorage Bind() {
    return AgentStorage{
        [this](const std::string& src, const std::vector<models::Graph>& g) {
          ++calls;
          source = src;
          // Only the number of graphs is kept, not their contents.
          graphs = g.size();
          return err;
        },
        [this](const std::string& src, const std::string& iid) {
          ++calls;
          source = src;
          instanceId = iid;
          return err;
        },
        [this](const std::string& src, const models::SourceInfo& info) {
          ++calls;
          source = src;
          agentVersion = info.AgentVersion;
          return err;
        },
    };
  }
};

// One graph with a single metric; the refusal test swaps its "CPU" name for an overlong one.
const std::string kGraph = R"({"id":0,"dashid":0,"gtype":0,"interval":0,"ptype":0,"name":"CPU",)"
                           R"("metrics":[{"stype":0,"source":"web1","metric":"cpu.user","ctype":0}],"noneg":false})";

using HandlerTable = std::map<std::string, httpd::Handler>;

HandlerTable tableOf(AgentStorage storage) {
  AgentHandlers h = MakeAgentHandlers(std::move(storage));
  // These names are the keys call takes; map::at throws for any other name.
  return {{"hAgentGraphs", h.graphs}, {"hAgentInstance", h.instance}, {"hAgentInfo", h.info}};
}

// The body of the reply; its reason header's words in *reason when given.
std::string call(HandlerTable& t, const char* name, const std::string& body, const std::string& method = "POST",
                 std::string* reason = nullptr) {
  Recorder rec;
  httpd::Request r;
  r.method = method;
  r.path = "/api/v1/agent/x";
  r.body = body;
  // The handler is chosen by the table lookup, not by the path, which is why one path serves all
  // three.
  t.at(name)(rec, r);
  // Refusals and storage failures also come back as 200, so only the body and the reason header
  // tell outcomes apart.
  EXPECT_EQ(rec.status, 200) << name << " " << body;
  EXPECT_EQ(rec.headers.Get("Content-Type"), "application/json") << name << " " << body;
  if (reason != nullptr) *reason = rec.headers.Get("X-Korvane-Reason");
  return rec.body;
}

TEST(AgentEndpointsTest, StoresValidReports) {
  fakeStorage fake;
  HandlerTable t = tableOf(fake.Bind());
  EXPECT_EQ(call(t, "hAgentGraphs", R"({"source":"web1","graphs":[)" + kGraph + "]}"), "{}");
  EXPECT_EQ(fake.source, "web1");
  EXPECT_EQ(fake.graphs, 1u);
  // Accepted with method GET and with an unknown top-level "extra" field, so neither makes the
  // graphs handler refuse.
  EXPECT_EQ(call(t, "hAgentGraphs", R"({"source":"web2","graphs":[)" + kGraph + "],\"extra\":[1,2]}", "GET"), "{}");
  EXPECT_EQ(fake.source, "web2");
  EXPECT_EQ(call(t, "hAgentInstance", R"({"source":"web1","instanceid":"i-0abc"})"), "{}");
  EXPECT_EQ(fake.instanceId, "i-0abc");
  EXPECT_EQ(call(t, "hAgentInfo", R"({"source":"web1","info":{"version":1,"av":"1.12.1"}})"), "{}");
  EXPECT_EQ(fake.agentVersion, "1.12.1");
  // Four accepted reports, one storage call each.
  EXPECT_EQ(fake.calls, 4);
}

TEST(AgentEndpointsTest, RefusesBadReportsWithoutStoring) {
  fakeStorage fake;
  HandlerTable t = tableOf(fake.Bind());
  std::string longName = kGraph;
  // Swaps the five characters "CPU" (quotes included) for a quoted name of 65 'n's, which the
  // table expects to be refused as a bad request.
  longName.replace(longName.find("\"CPU\""), 5, "\"" + std::string(65, 'n') + "\"");
  // "bad json" comes with bodies that fail to parse or hold a wrong type, such as an empty body,
  // id -1, a top-level array or a string version. "bad request" comes with well-formed bodies the
  // handler still refuses: no graphs, no source, no instance id, version 2, or null.
  struct {
    const char* handler;
    std::string body;
    const char* reply;
  } cases[] = {
      {"hAgentGraphs", "", "{\"error\":\"bad json\"}"},
      {"hAgentGraphs", "not json", "{\"error\":\"bad json\"}"},
      {"hAgentGraphs", R"({"source":"web1","graphs":[{"id":-1}]})", "{\"error\":\"bad json\"}"},
      {"hAgentGraphs", R"({"source":"web1","graphs":[]})", "{\"error\":\"bad request\"}"},
      {"hAgentGraphs", R"({"graphs":[)" + kGraph + "]}", "{\"error\":\"bad request\"}"},
      {"hAgentGraphs", R"({"source":"web1","graphs":[)" + longName + "]}", "{\"error\":\"bad request\"}"},
      {"hAgentGraphs", "null", "{\"error\":\"bad request\"}"},
      {"hAgentInstance", R"({"source":"web1"})", "{\"error\":\"bad request\"}"},
      {"hAgentInstance", R"({"instanceid":"i-1"})", "{\"error\":\"bad request\"}"},
      {"hAgentInstance", "[1]", "{\"error\":\"bad json\"}"},
      {"hAgentInfo", R"({"source":"web1","info":{"version":2}})", "{\"error\":\"bad request\"}"},
      {"hAgentInfo", R"({"info":{"version":1}})", "{\"error\":\"bad request\"}"},
      {"hAgentInfo", R"({"source":"web1","info":{"version":"1"}})", "{\"error\":\"bad json\"}"},
  };
  // Capture wraps the refusals; the captured lines are not checked here.
  util::log::StartCapture();
  for (const auto& c : cases) {
    std::string reason;
    EXPECT_EQ(call(t, c.handler, c.body, "POST", &reason), c.reply) << c.handler << " " << c.body;
    // Every refusal says why, beside the fixed reply.
    EXPECT_NE(reason, "") << c.handler << " " << c.body;
  }
  util::log::StopCapture();
  // No refused body reached storage.
  EXPECT_EQ(fake.calls, 0);
}

// Each report's fixed reply whatever storage answered; the words say what
// stands behind it. A source storage does not know (ErrNotFound) is no
// storage fault: the instance and host-description reports say so.
TEST(AgentEndpointsTest, StorageFailuresGiveEachEndpointsReply) {
  // The JSON reply depends only on the endpoint, graphs giving "backend error" and the other two
  // "database error", while the reason words depend on the storage error.
  const std::string failed = "the server's storage failed (the server log says why)";
  const std::string unknown =
      "the source \"web1\" is not known to the server (yet): its first samples or its graphs report make it known";
  struct {
    util::Error err;
    std::string graphs;  // what follows each report's "could not be stored: "
    std::string instance;
    std::string info;
  } cases[] = {
      {dal::ErrDatabase, failed, failed, failed},
      {dal::ErrShutdown, "the server is shutting down", "the server is shutting down", "the server is shutting down"},
      {dal::ErrNotFound, "a record it needs is not there (any more)", unknown, unknown},
  };
  for (const auto& c : cases) {
    // A fresh fake per error, so each case's three calls see only its own err.
    fakeStorage fake;
    fake.err = c.err;
    HandlerTable t = tableOf(fake.Bind());
    std::string reason;
    EXPECT_EQ(call(t, "hAgentGraphs", R"({"source":"web1","graphs":[)" + kGraph + "]}", "POST", &reason),
              "{\"error\":\"backend error\"}");
    EXPECT_EQ(reason, "the graphs report could not be stored: " + c.graphs);
    EXPECT_EQ(call(t, "hAgentInstance", R"({"source":"web1","instanceid":"i-1"})", "POST", &reason),
              "{\"error\":\"database error\"}");
    EXPECT_EQ(reason, "the instance report could not be stored: " + c.instance);
    EXPECT_EQ(call(t, "hAgentInfo", R"({"source":"web1","info":{"version":1}})", "POST", &reason),
              "{\"error\":\"database error\"}");
    EXPECT_EQ(reason, "the host description could not be stored: " + c.info);
  }
}

}  // namespace
}  // namespace apis
