// Web API and agent data API against the real server: every refusal keeps
// its fixed reply (body and status, which callers compare) and carries its
// reason in plain words in the header X-Korvane-Reason, which the pages show
// beside the field; no secret of the request is ever in it, nor in the
// request's log line. The tables below hold at least one refusal of every
// kind of reply of every handler family (sources and services, groups,
// dashboards and graphs, notifications, the agent reports, the shared
// input), the refusals of changes made behind an open page, and the storage
// failures, each with the words it must carry.
#include <gtest/gtest.h>

#include "../api_fixture.h"

namespace {

using namespace korvane_test;

// What a refused request gets: the body and its reason (percent-encoded as
// the header carries it); "" when it has no reason header.
struct Refused {
  // The reply body exactly as received, compared whole with the row's reply.
  std::string body;
  // The reason header's value as it came, still percent-encoded, so the rows write encoded
  // sequences such as %25 exactly as they arrive; "" stands for a reply without the header.
  std::string reason;
};

// One refusal: how it is sent, the path, the body (POST) or the JSON of
// "data" (GET; the whole query for RAW), the reply and its words.
enum class Via { kPost, kGet, kRaw, kAgent };
// One row of a table; expectAll sends the rows in order and checks each for reply, reason and
// secrets.
struct Case {
  // kPost posts body to the web API; kGet sends a plain GET when body is empty, otherwise body as
  // the "data" parameter; kRaw appends body as the whole query; kAgent posts body to the agent
  // data port.
  Via via;
  std::string path;
  std::string body;
  // Must equal the received body exactly.
  std::string reply;
  // Must equal the header value exactly; "" means the reply must carry no reason.
  std::string reason;
};

// The secrets the requests below carry; none may show in a reason.
const char* const kSecrets[] = {"S3CRET-PW", "271828182", "AWS-S3CRET", "HOOK-KEY", "SLACK-KEY"};

// Words for dashboard id 99999, which none of the seeded dashboards has; the rename, delete and
// reorder rows share them.
const char* const kNoDash = "there is no dashboard with id 99999 (any more): it was deleted since the page was loaded; "
                            "reload the page";
// The same for graph id 99999, shared by the deletegraph, save and alertupdate rows.
const char* const kNoGraph = "there is no graph with id 99999 (any more): it was deleted since the page was loaded; "
                             "reload the page";

// Each test starts its own server; the helpers send table rows and check that no listed secret
// reaches a reason or the server log.
class WebApiReasonsTest : public ApiTest {
 protected:
  // Base setup first, then the server with its default configuration; no test here needs extra
  // configuration lines.
  void SetUp() override {
    ApiTest::SetUp();
    startApi();
  }
  // Turns a Reply into body and reason; the header is looked up under its lowercase name, and a
  // missing header gives "".
  Refused answer(const Reply& r) {
    api(r);
    auto h = r.headers.find("x-korvane-reason");
    return {r.body, h == r.headers.end() ? "" : h->second};
  }
  // Sends one row by its transport; uiPort_ serves the web API and dataPort_ the agent data
  // server.
  Refused send(const Case& c) {
    switch (c.via) {
      case Via::kPost: return answer(post(c.path, c.body));
      case Via::kGet: return c.body.empty() ? answer(get(c.path)) : answer(getData(c.path, c.body));
      // The body already is the encoded query, such as "data=%zz" or "to=1", so it is pasted after
      // "?" unchanged.
      case Via::kRaw: return answer(get(c.path + "?" + c.body));
      // Agent reports go to the agent data port as raw POSTs built by the helper, not through
      // post.
      case Via::kAgent: return answer(Fetch(dataPort_, httpd::testing::Post(c.path, c.body)));
    }
    // Reached only for a Via value outside the four enumerators; it yields an empty body and
    // reason.
    return {};
  }
  // Sends every case: each keeps its reply and says its words.
  void expectAll(const std::vector<Case>& cases) {
    // Rows are sent in table order; on a mismatch the path and body name the row.
    for (const Case& c : cases) {
      const Refused got = send(c);
      EXPECT_EQ(got.body, c.reply) << c.path << " " << c.body;
      EXPECT_EQ(got.reason, c.reason) << c.path << " " << c.body;
      // Every secret is searched in every reason, not just in the rows that carry it.
      for (const char* secret : kSecrets) {
        EXPECT_EQ(got.reason.find(secret), std::string::npos) << secret << " in " << got.reason;
      }
    }
    // Nor is any secret in a log line of these requests.
    for (const char* secret : kSecrets) {
      // After the rows the whole server log is searched, so a secret logged by any request of the
      // test, including ones sent before expectAll, fails here.
      EXPECT_EQ(log().find(secret), std::string::npos) << secret << "\n" << log();
    }
  }
  // A source with its own dashboard, a list group, a shell group, a service
  // and a user dashboard "ops", whose id this returns.
  std::string seed() {
    // Samples make sources web1 and web2; only web1 also gets a graphs report, which gives it its
    // own dashboard, so web2 has none, as a reset row relies on.
    report("web1", "sys.cpu.user");
    report("web2", "sys.mem.used");
    agentGraphs("web1", {"sys.cpu.user"});
    // List group lg holds both sources; shg is a type 1 group with the pattern "web*".
    EXPECT_EQ(apiPost("/api/v1/createsg", R"({"name":"lg","type":0,"sources":["web1","web2"]})"), "{}");
    EXPECT_EQ(apiPost("/api/v1/createsg", R"({"name":"shg","type":1,"regex":"web*"})"), "{}");
    // svc1 is a type 4 service with a loopback address and port; the rows below word type 4 as a
    // Redis service.
    EXPECT_EQ(
        apiPost("/api/v1/createservice", R"({"name":"svc1","type":4,"config":"{\"address\":\"127.0.0.1:6379\"}"})"),
        "{}");
    // createdash answers {"dashid":...}; only that prefix is checked, and the id is read from the
    // dash table instead.
    const std::string dash = apiPost("/api/v1/createdash", R"({"name":"ops"})");
    EXPECT_EQ(dash.rfind(R"({"dashid":)", 0), 0u) << dash;
    // The id comes back as text, ready to paste into JSON.
    return sql("SELECT id FROM dash WHERE name='ops'");
  }
};

// A graph to save or check, on the dashboard dash with the id id.
std::string graph(const std::string& id, const std::string& dash, const std::string& title = "CPU") {
  // Ids are pasted without quotes, so they must be number text. The title defaults to CPU; a title
  // with "<" makes the graph fail the checks. The single metric is sys.cpu.user of web1.
  return R"({"id":)" + id + R"(,"dashid":)" + dash + R"(,"gtype":0,"interval":0,"ptype":0,"name":")" + title +
         R"(","metrics":[{"stype":0,"source":"web1","metric":"sys.cpu.user","ctype":0}]})";
}

// Every row is a refusal: the reply must stay the fixed one callers compare, and the reason must
// match word for word.
TEST_F(WebApiReasonsTest, EveryKindOfRefusalKeepsItsReplyAndSaysWhy) {
  // ops is the user dashboard's id, web1Dash the dashboard made by web1's graphs report, dev a
  // second user dashboard for the rename clash.
  const std::string ops = seed();
  const std::string web1Dash = sql("SELECT id FROM dash WHERE name='web1'");
  EXPECT_EQ(apiPost("/api/v1/createdash", R"({"name":"dev"})").rfind(R"({"dashid":)", 0), 0u);
  const std::string dev = sql("SELECT id FROM dash WHERE name='dev'");
  // Words for a bad address of a type 4 service, used by the row whose port is "abc".
  const std::string dial =
      "the address must be host:port (:port for this machine), the port a number from 1 to 65535 or the name of a "
      "service this server knows";
  // The fixed replies the rows share. Missing targets answer differently by handler: notfound for
  // deleteservice, the database error for reset, the backend error for deletesg; each row holds
  // the reply as it is.
  const std::string badInput = R"({"error":"bad input"})";
  const std::string notFound = R"({"notfound":true})";
  const std::string exists = R"({"exists":true})";
  const std::string dbError = R"({"error":"database error"})";
  const std::string backend = R"({"error":"backend error"})";
  const std::string badRequest = R"({"error":"bad request"})";
  // Rows by handler family, using the names seed made (svc1, lg, shg, web1, web2, ops) to reach
  // the "taken" and "no such" answers. In the g3 row each missing member is named once, in list
  // order, though ghost is listed twice.
  const std::vector<Case> cases = {
      // ---- What every handler reads: the body, the query, "data".
      {Via::kPost, "/api/v1/createdash", "not json", R"({"error":"bad json"})",
       "the request is not JSON of the record this call takes"},
      {Via::kPost, "/api/v1/updatepd", R"({"servicekey":271828182})", R"({"error":"bad json"})",
       "the request is not JSON of the record this call takes"},
      {Via::kGet, "/api/v1/getsrcmetrics", "", R"({"error":"bad params"})", "the request has no \"data\" parameter"},
      {Via::kRaw, "/api/v1/getsrcmetrics", "data=%zz", R"({"error":"bad params"})",
       "the query of the request is malformed"},
      {Via::kRaw, "/api/v1/datapoints", "to=1", R"({"error":"bad query params"})", "param from not found"},

      // ---- Services and servers.
      // What the form lets through (a port named by a service this server
      // does not know), and the settings no form sends.
      {Via::kPost, "/api/v1/createservice",
       R"({"name":"r1","type":4,"config":"{\"address\":\"localhost:abc\",\"pass\":\"S3CRET-PW\"}"})", badInput, dial},
      {Via::kPost, "/api/v1/createservice",
       R"({"name":"m1","type":5,"config":"{\"address\":\"m 1\",\"user\":\"u\",\"pass\":\"S3CRET-PW\"}"})", badInput,
       "the address must be host or host:port, without blanks or / ? @ , # %25 \\, the port a number from 1 to 65535"},
      {Via::kPost, "/api/v1/createservice",
       R"({"name":"r2","type":4,"config":"{\"address\":\"h:1\",\"password\":\"S3CRET-PW\"}"})", badInput,
       R"(a Redis service has no configuration key "password")"},
      {Via::kPost, "/api/v1/createservice",
       R"({"name":"r3","type":4,"config":"{\"address\":\"h:1\",\"pass\":271828182}"})", badInput,
       "the settings are not JSON of the settings of a Redis service"},
      {Via::kPost, "/api/v1/createservice",
       R"({"name":"u1","type":2,"config":"{\"url\":\"http://u:****@h/x\",\"method\":\"GET\"}"})", badInput,
       R"(a "****" stands for no secret stored for this address: type the password (each secret) again)"},
      {Via::kPost, "/api/v1/createservice", R"({"name":"m 4","type":1,"config":"{\"address\":\"h\"}"})", badInput,
       R"(the name "m 4" does not match the name pattern)"},
      {Via::kPost, "/api/v1/createservice", R"({"name":"m2","type":0,"config":"{\"user\":\"u\"}"})", badInput,
       "address must be specified"},
      // A name that is taken, and by what.
      {Via::kPost, "/api/v1/createservice", R"({"name":"svc1","type":4,"config":"{\"address\":\"h:1\"}"})", exists,
       R"(the name "svc1" is taken by a service: choose another)"},
      {Via::kPost, "/api/v1/createservice", R"({"name":"lg","type":4,"config":"{\"address\":\"h:1\"}"})", exists,
       R"(the name "lg" is taken by a source group: choose another)"},
      {Via::kPost, "/api/v1/createservice", R"({"name":"web1","type":4,"config":"{\"address\":\"h:1\"}"})", exists,
       R"(the name "web1" is taken by a server: choose another)"},
      {Via::kPost, "/api/v1/createservice", R"({"name":"ops","type":4,"config":"{\"address\":\"h:1\"}"})", exists,
       R"(the name "ops" is taken by a dashboard: choose another)"},
      {Via::kPost, "/api/v1/updateservice",
       R"({"name":"svc1","defn":{"name":"web2","type":4,"config":"{\"address\":\"h:1\"}"}})", exists,
       R"(the name "web2" is taken by a server: choose another)"},
      {Via::kPost, "/api/v1/updateservice", R"({"name":"","defn":{}})", badInput, "no service is named"},
      {Via::kPost, "/api/v1/deleteservice", R"({"name":""})", badInput, "no service is named"},
      {Via::kPost, "/api/v1/deleteservice", R"({"name":"ghost"})", notFound,
       R"(there is no service "ghost" (any more))"},
      {Via::kPost, "/api/v1/deleteserver", R"({"name":""})", badInput, "no server is named"},
      {Via::kPost, "/api/v1/deleteserver", R"({"name":"ghost"})", notFound, R"(there is no server "ghost" (any more))"},
      {Via::kPost, "/api/v1/reset/source", R"({"name":""})", badInput, "no source is named"},
      {Via::kPost, "/api/v1/reset/source", R"({"name":"ghost"})", dbError, R"(there is no source "ghost" (any more))"},
      {Via::kPost, "/api/v1/reset/source", R"({"name":"web2"})", dbError,
       R"(the source "web2" has no dashboard of its own to reset: it gets one with its first graphs report)"},
      {Via::kGet, "/api/v1/getsrcmetrics", R"({"source":""})", badInput, "no source is named"},

      // ---- Source groups.
      {Via::kPost, "/api/v1/createsg", R"({"name":"aws1","type":3,"secretAccessKey":"AWS-S3CRET","region":1})",
       badInput, "an AWS group needs its access key id"},
      {Via::kPost, "/api/v1/createsg",
       R"({"name":"aws2","type":3,"accessKeyId":"a","secretAccessKey":"AWS-S3CRET","region":999})", badInput,
       "the region 999 is not one the server knows: a region is a number from 0 (us-east-1) to 9 (us-gov-west-1)"},
      {Via::kPost, "/api/v1/createsg",
       R"({"name":"aws3","type":3,"accessKeyId":"a","secretAccessKey":"AWS-S3CRET","region":1,"tags":[{"value":"x"}]})",
       badInput, "tag 1 needs a key"},
      {Via::kPost, "/api/v1/createsg", R"({"name":"aws4","type":3,"accessKeyId":"a","secretAccessKey":"****"})",
       badInput, R"(the secret access key "****" stands for no stored key: type the key again)"},
      {Via::kPost, "/api/v1/createsg", R"({"name":"g","type":7})", badInput, "there is no kind of group 7"},
      {Via::kPost, "/api/v1/createsg", R"({"name":"sh2","type":1,"regex":""})", badInput, "a pattern is needed"},
      {Via::kPost, "/api/v1/createsg", R"({"name":"g2","type":0,"sources":["web1","ghost"]})", notFound,
       R"(the member "ghost" is no source the server knows (any more): it was deleted, or has never reported; take )"
       R"(it out of the list)"},
      // Every member that is none is named, each once.
      {Via::kPost, "/api/v1/createsg", R"({"name":"g3","type":0,"sources":["ghost","web1","nope","ghost"]})",
       notFound,
       R"(the members "ghost" and "nope" are no sources the server knows (any more): they were deleted, or have )"
       R"(never reported; take them out of the list)"},
      {Via::kPost, "/api/v1/createsg", R"({"name":"g4","type":0,"sources":["a1","a2","web1","a3"]})", notFound,
       R"(the members "a1", "a2" and "a3" are no sources the server knows (any more): they were deleted, or have )"
       R"(never reported; take them out of the list)"},
      {Via::kPost, "/api/v1/createsg", R"({"name":"web2","type":1,"regex":"x"})", exists,
       R"(the name "web2" is taken by a server: choose another)"},
      {Via::kPost, "/api/v1/createsg", R"({"name":"svc1","type":1,"regex":"x"})", exists,
       R"(the name "svc1" is taken by a service: choose another)"},
      {Via::kPost, "/api/v1/createsg", R"({"name":"px","type":2,"regex":"[a-"})",
       R"({"rxerror":"Unmatched [, [^, [:, [., or [="})",
       R"(the regular expression "[a-" does not compile: Unmatched [, [^, [:, [., or [=)"},
      {Via::kPost, "/api/v1/createsg", R"({"name":"px","type":2,"regex":""})", R"({"rxerror":"empty regex"})",
       "a regular expression is needed"},
      {Via::kPost, "/api/v1/createsg", R"({"name":"a b","type":1,"regex":"x"})", backend,
       R"(the name "a b" does not follow the rule: 1 to 255 letters a-z and A-Z, digits, "_", "." and "-")"},
      {Via::kPost, "/api/v1/createsg", R"({"name":"empty","type":0,"sources":[]})", backend,
       "a list group needs at least one member source"},
      {Via::kPost, "/api/v1/updatesg", R"({"name":"","defn":{"name":"x","type":1,"regex":"x"}})", badInput,
       "no group is named"},
      {Via::kPost, "/api/v1/updatesg", R"({"name":"shg","defn":{"name":"shg","type":9}})", badInput,
       "there is no kind of group 9"},
      {Via::kPost, "/api/v1/updatesg", R"({"name":"shg","defn":{"name":"shg","type":1,"regex":""}})", backend,
       "a pattern is needed"},
      {Via::kPost, "/api/v1/updatesg", R"({"name":"shg","defn":{"name":"shg","type":2,"regex":"("}})",
       R"({"rxerror":"Unmatched ( or \\("})", R"(the regular expression "(" does not compile: Unmatched ( or \()"},
      {Via::kPost, "/api/v1/updatesg", R"({"name":"shg","defn":{"name":"lg","type":1,"regex":"x"}})", exists,
       R"(the name "lg" is taken by a source group: choose another)"},
      {Via::kPost, "/api/v1/updatesg", R"({"name":"lg","defn":{"name":"lg","type":0,"sources":["web1","gone"]}})",
       notFound,
       R"(the member "gone" is no source the server knows (any more): it was deleted, or has never reported; take )"
       R"(it out of the list)"},
      {Via::kPost, "/api/v1/deletesg", R"({"name":""})", badInput, "no group is named"},
      {Via::kPost, "/api/v1/deletesg", R"({"name":"ghost"})", backend,
       R"(there is no source group "ghost" (any more))"},
      {Via::kPost, "/api/v1/reset/sourcegroup", R"({"name":""})", badInput, "no group is named"},
      {Via::kPost, "/api/v1/reset/sourcegroup", R"({"name":"ghost"})", dbError,
       R"(there is no source group "ghost" (any more))"},
      {Via::kGet, "/api/v1/getsgmetrics", R"({"sourcegroup":""})", badInput, "no source group is named"},
      {Via::kGet, "/api/v1/getsgmetrics", R"({"sourcegroup":"ghost"})", dbError,
       R"(there is no source group "ghost" (any more))"},

      // ---- Dashboards and graphs.
      {Via::kPost, "/api/v1/createdash", R"({"name":"my dash"})", badInput,
       R"(the name does not follow the rule: 1 to 255 letters a-z and A-Z, digits, "_", "." and "-")"},
      {Via::kPost, "/api/v1/createdash", R"({"name":"ops"})", exists,
       R"(the name "ops" is taken by a dashboard: choose another)"},
      {Via::kPost, "/api/v1/createdash", R"({"name":"lg"})", exists,
       R"(the name "lg" is taken by a source group: choose another)"},
      {Via::kPost, "/api/v1/createdash", R"({"name":"svc1"})", exists,
       R"(the name "svc1" is taken by a service: choose another)"},
      {Via::kPost, "/api/v1/renamedash", R"({"id":0,"name":"x"})", badInput, "a dashboard and its new name are needed"},
      {Via::kPost, "/api/v1/renamedash", R"({"id":)" + ops + R"(,"name":"web1"})", exists,
       R"(the name "web1" is taken by a server: choose another)"},
      {Via::kPost, "/api/v1/renamedash", R"({"id":)" + ops + R"(,"name":"ops"})", exists,
       R"(the dashboard is named "ops" already)"},
      // Another dashboard's name: that one holds it.
      {Via::kPost, "/api/v1/renamedash", R"({"id":)" + dev + R"(,"name":"ops"})", exists,
       R"(the name "ops" is taken by a dashboard: choose another)"},
      {Via::kPost, "/api/v1/renamedash", R"({"id":99999,"name":"x"})", dbError, kNoDash},
      {Via::kPost, "/api/v1/renamedash", R"({"id":)" + web1Dash + R"(,"name":"x"})", dbError,
       R"(the dashboard "web1" is the own dashboard of its source or group: it keeps their name and goes with them)"},
      {Via::kPost, "/api/v1/rmdash", R"({"id":0})", badInput, "no dashboard is named"},
      {Via::kPost, "/api/v1/rmdash", R"({"id":99999})", dbError, kNoDash},
      {Via::kPost, "/api/v1/deletegraph", R"({"id":0})", badInput, "no graph is named"},
      {Via::kPost, "/api/v1/deletegraph", R"({"graphid":99999})", dbError, kNoGraph},
      {Via::kPost, "/api/v1/save", graph("0", ops), badInput,
       "the graph is not complete or holds a value the server does not take: it needs its id and its dashboard's id, "
       "a title of 1 to 64 characters without \"<\" or \">\", a kind, an interval for a graph of rates, and each "
       "metric its source and metric"},
      {Via::kPost, "/api/v1/save", graph("99999", ops), dbError, kNoGraph},
      {Via::kGet, "/api/v1/alertcheck", graph("1", ops, "a<b"), badInput,
       "the graph is not complete or holds a value the server does not take: it needs its id and its dashboard's id, "
       "a title of 1 to 64 characters without \"<\" or \">\", a kind, an interval for a graph of rates, and each "
       "metric its source and metric"},
      {Via::kPost, "/api/v1/alertupdate", R"({"graphid":0})", badInput, "no graph is named"},
      {Via::kPost, "/api/v1/alertupdate", R"({"graphid":99999})", backend, kNoGraph},
      {Via::kPost, "/api/v1/addtodash", R"({"newDash":false,"dashTitle":"a b","graph":)" + graph("0", "0") + "}",
       badInput, R"(the name does not follow the rule: 1 to 255 letters a-z and A-Z, digits, "_", "." and "-")"},
      {Via::kPost, "/api/v1/addtodash", R"({"newDash":false,"dashTitle":"nodash","graph":)" + graph("0", "0") + "}",
       notFound, R"(there is no dashboard "nodash" (any more))"},
      {Via::kPost, "/api/v1/reorder", R"({"dashid":)" + ops + R"(,"ids":[]})", badInput,
       "the list of graphs is empty"},
      {Via::kPost, "/api/v1/reorder", R"({"dashid":0,"ids":[1]})", dbError, "no dashboard is named"},
      {Via::kPost, "/api/v1/reorder", R"({"dashid":)" + ops + R"(,"ids":[99999]})", dbError,
       "the graphs listed are not the dashboard's graphs now: a graph was added or deleted since the page was "
       "loaded; reload the page"},
      {Via::kPost, "/api/v1/reorder", R"({"dashid":99999,"ids":[1]})", dbError, kNoDash},
      {Via::kGet, "/api/v1/check",
       R"({"metrics":[{"stype":0,"source":"web1","metric":"m"},{"stype":2,"source":"x","metric":"m"}]})", dbError,
       "metric 2 cannot be checked: it needs a kind (0 a source, 1 a source group), a name and a metric"},
      {Via::kPost, "/api/v1/addgraph", R"({"graph":"","source":"web1","destdash":"ops"})", badInput,
       "a graph, its source and the dashboard it goes to are needed"},
      {Via::kPost, "/api/v1/addgraph", R"({"graph":"sys.cpu.user","source":"web1","destdash":"nodash"})", dbError,
       R"(there is no dashboard "nodash" (any more))"},
      {Via::kPost, "/api/v1/addgraph", R"({"graph":"nothing","source":"web1","destdash":"ops"})", dbError,
       R"(the source "web1" has neither a graph nor a metric "nothing" (any more))"},
      {Via::kGet, "/api/v1/getgraphs", R"({"dash":""})", badInput, "no dashboard is named"},
      {Via::kGet, "/api/v1/getalertlevel", R"({"gid":0})", badInput, "no graph is named"},

      // ---- Notifications: the rule book, the channels' settings, the
      // e-mail recipients and the test sends.
      {Via::kPost, "/api/v1/updatenotifcfg",
       R"({"version":0,"rules":[{"enabled":true,"sources":["a"],"destinations":[{"slack":{"name":"#nope"}}]}]})",
       badInput, R"(rule 1, destination 1 (Slack): no channel "#nope" is set up)"},
      {Via::kPost, "/api/v1/updatenotifcfg",
       R"({"version":0,"rules":[{"enabled":true,"sources":["a"],)"
       R"("destinations":[{"email":{"to":["boss@@example"]}}]}]})",
       badInput,
       R"(rule 1, destination 1 (e-mail): "To": "boss@@example" is not an e-mail address: it has more than one "@")"},
      {Via::kPost, "/api/v1/updatenotifcfg",
       R"({"version":0,"rules":[{"enabled":true,"sources":["a"],"destinations":[{"email":{"to":["a@b@c"]}}]}]})",
       badInput, R"(rule 1, destination 1 (e-mail): "To": "a@b@c" is not an e-mail address: it has more than one "@")"},
      {Via::kPost, "/api/v1/updatehc", R"({"entries":[{"room":"","token":"S3CRET-PW"}]})", badInput,
       "HipChat entry 1: a room is needed"},
      {Via::kPost, "/api/v1/updatehc", R"({"entries":[{"room":"ops","token":"S3CRET-PW"},{"room":"dev"}]})", badInput,
       R"(HipChat room "dev" (entry 2): a token is needed)"},
      {Via::kPost, "/api/v1/updatehc", R"({"entries":[{"room":"new","token":"****"}]})", badInput,
       R"(HipChat room "new" (entry 1): the token "****" stands for no token stored for this room on this server: )"
       R"(type the token)"},
      {Via::kPost, "/api/v1/updateslack", R"({"entries":[{"channel":"#x"}]})", badInput,
       R"(Slack channel "#x" (entry 1): an incoming webhook URL is needed)"},
      {Via::kPost, "/api/v1/updateslack", R"({"entries":[{"url":"https://h/SLACK-KEY"}]})", badInput,
       "Slack entry 1: a channel is needed"},
      {Via::kPost, "/api/v1/updateslack", R"({"entries":[{"channel":"#x","url":"****"}]})", badInput,
       R"(Slack channel "#x" (entry 1): the incoming webhook URL "****" stands for no URL stored for this channel: )"
       R"(type the URL)"},
      {Via::kPost, "/api/v1/updatewebhook", R"({"entries":[{"name":"ci","url":"ftp://u:HOOK-KEY@h/"}]})", badInput,
       R"(webhook "ci" (entry 1): the URL must be an http or https URL)"},
      {Via::kPost, "/api/v1/updatewebhook", R"({"entries":[{"name":"","url":"https://h/HOOK-KEY"}]})", badInput,
       "webhook entry 1: a name of 1 to 255 bytes is needed"},
      {Via::kPost, "/api/v1/updatevo", R"({"url":"http://bad host/HOOK-KEY"})", badInput,
       "the REST endpoint URL does not parse as a URL"},
      {Via::kPost, "/api/v1/updatevo", R"({"url":"****"})", badInput,
       R"(the REST endpoint URL "****" stands for no stored URL: type the URL)"},
      {Via::kPost, "/api/v1/updatepd", R"({"servicekey":"****"})", badInput,
       R"(the service key "****" stands for no stored service key: type the key)"},
      {Via::kPost, "/api/v1/updateog", R"({"apikey":"****"})", badInput,
       R"(the API key "****" stands for no stored API key: type the key)"},
      {Via::kPost, "/api/v1/updatepb", R"({"token":"****"})", badInput,
       R"(the access token "****" stands for no stored token: type the token)"},
      {Via::kPost, "/api/v1/updateemail", R"({"enabled":true,"to":"","cc":""})", R"({"code":1})",
       "a To address is needed"},
      {Via::kPost, "/api/v1/updateemail", R"({"enabled":false,"to":"x","cc":"ok@h.example, a@b@c"})", R"({"code":3})",
       R"(the To address "x" is not an e-mail address: it has no "@"; the Cc address "a@b@c" is not an e-mail )"
       R"(address: it has more than one "@")"},
      {Via::kPost, "/api/v1/testemail", R"({"to":"boss@@example"})",
       R"({"result":"bad \"To:\" address \"boss@@example\": mail: no angle-addr\n"})",
       R"(the To address "boss@@example" is not an e-mail address: it has more than one "@")"},
      {Via::kPost, "/api/v1/testemail", R"({"to":"a@b@c"})",
       R"({"result":"bad \"To:\" address \"a@b@c\": mail: expected comma\n"})",
       R"(the To address "a@b@c" is not an e-mail address: it has more than one "@")"},
      {Via::kPost, "/api/v1/testemail", R"({"to":"ok@h.example, a@b c@d"})",
       R"({"result":"bad \"To:\" address \"ok@h.example, a@b c@d\": mail: expected comma\n"})",
       R"(the To address "a@b c@d" is not an e-mail address: it holds more than one address: separate them with )"
       R"(commas)"},
      {Via::kPost, "/api/v1/testemail", R"({"to":""})", R"({"result":"need one or more valid email addresses\n"})",
       "a To address is needed"},
      {Via::kPost, "/api/v1/testhc", R"({"room":"ops"})", R"({"result":"bad input"})", "a token is needed"},
      {Via::kPost, "/api/v1/testhc", R"({"room":"ops","token":"****"})", R"({"result":"bad input"})",
       R"(no token is stored for the HipChat room "ops" on that server: type its token, or set it up under )"
       R"(System Settings %E2%86%92 HipChat)"},
      // The rules page sends a channel's stored URL as "****": the words
      // say where the URL is set, a field the rules page does not have.
      {Via::kPost, "/api/v1/testslack", R"({"channel":"#ops","url":"****"})", R"({"result":"bad input"})",
       R"(no incoming webhook URL is stored for the Slack channel "#ops": set it up under System Settings %E2%86%92 )"
       R"(Slack and save it there)"},
      {Via::kPost, "/api/v1/testslack", R"({"channel":"#ops"})", R"({"result":"bad input"})",
       "an incoming webhook URL is needed"},
      {Via::kPost, "/api/v1/testwebhook", R"({"url":"ftp://u:HOOK-KEY@h/"})", R"({"result":"bad input"})",
       "the URL must be an http or https URL"},
      {Via::kPost, "/api/v1/testwebhook", R"({"name":"ci","url":"****"})", R"({"result":"bad input"})",
       R"(no URL is stored for the webhook "ci": type its URL, or set it up under System Settings %E2%86%92 )"
       R"(Webhooks)"},

      // ---- The agent reports (the agent data server).
      {Via::kAgent, "/api/v1/agent/graphs", R"({"source":"","graphs":[]})", badRequest, "the report names no source"},
      {Via::kAgent, "/api/v1/agent/graphs", R"({"source":"web1","graphs":[]})", badRequest,
       "the report holds no graph"},
      {Via::kAgent, "/api/v1/agent/graphs", R"({"source":"web1","graphs":[)" + graph("0", "0") + "," +
                                                graph("0", "0", "a<b") + "]}",
       badRequest,
       "graph 2 of the report is not complete or holds a value the server does not take: a title of 1 to 64 "
       "characters without \"<\" or \">\", a kind, an interval for a graph of rates, and each metric its source and "
       "metric"},
      {Via::kAgent, "/api/v1/agent/instance", R"({"source":"web1"})", badRequest, "the report holds no instance id"},
      // A source the server has not seen: storage did not fail.
      {Via::kAgent, "/api/v1/agent/instance", R"({"source":"ghost","instanceid":"i-1"})", dbError,
       R"(the instance report could not be stored: the source "ghost" is not known to the server (yet): its first )"
       R"(samples or its graphs report make it known)"},
      {Via::kAgent, "/api/v1/agent/info", R"({"source":"ghost","info":{"version":1}})", dbError,
       R"(the host description could not be stored: the source "ghost" is not known to the server (yet): its )"
       R"(first samples or its graphs report make it known)"},
      {Via::kAgent, "/api/v1/agent/info", R"({"source":"web1","info":{"version":2}})", badRequest,
       "the host description is of version 2; the server reads version 1"},
      {Via::kAgent, "/api/v1/agent/info", R"({"source":"web1","info":{"version":"1"}})", R"({"error":"bad json"})",
       "the request is not JSON of the record this call takes"},
  };
  // Sends all rows, then searches the whole log for secrets.
  expectAll(cases);

  // A body that cannot be read (chunked in a way that does not parse).
  for (const auto& [port, path] : {std::pair{uiPort_, "/api/v1/createdash"}, {dataPort_, "/api/v1/agent/graphs"}}) {
    // A raw chunked POST whose chunk size "zz" is not hexadecimal, so the body cannot be read; it
    // is sent to both the web API and the agent data port.
    const Refused unread = answer(Fetch(port, std::string("POST ") + path +
                                                  " HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n"
                                                  "\r\nzz\r\n{}\r\n0\r\n\r\n"));
    // Both servers give the same fixed body for an unreadable request.
    EXPECT_EQ(unread.body, R"({"error":"error reading request"})") << path;
    EXPECT_EQ(unread.reason, "the server could not read the request") << path;
  }

  // What is taken says nothing.
  const Reply ok =
      post("/api/v1/createservice", R"({"name":"r9","type":4,"config":"{\"address\":\"127.0.0.1:6379\"}"})");
  // An accepted request answers "{}" and carries no reason header at all.
  EXPECT_EQ(api(ok), "{}");
  EXPECT_EQ(ok.headers.count("x-korvane-reason"), 0u);
}

// Changes sent from a page opened before what they change was deleted or
// renamed behind it: each keeps the reply it had, and the words say what is
// not there (any more), named.
TEST_F(WebApiReasonsTest, ChangesBehindTheOpenPageNameWhatIsGone) {
  // Only the objects seed makes are needed here, not the returned id.
  seed();
  // An AWS group stored with a secret; expectAll searches the whole log afterwards, so this
  // accepted request must not log the secret either.
  EXPECT_EQ(apiPost("/api/v1/createsg", R"({"name":"aws","type":3,"accessKeyId":"a","secretAccessKey":"AWS-S3CRET",)"
                                        R"("region":1})"),
            "{}");
  // Deleted behind the pages: a service, the groups, a member of a list group.
  EXPECT_EQ(apiPost("/api/v1/deleteservice", R"({"name":"svc1"})"), "{}");
  // All three groups are deleted, so their update rows below find no group.
  for (const char* g : {"lg", "shg", "aws"}) {
    EXPECT_EQ(apiPost("/api/v1/deletesg", R"({"name":")" + std::string(g) + "\"}"), "{}");
  }
  // lg2 holds web1 and web2; deleting server web2 afterwards leaves the page's version of lg2
  // naming a member that is gone.
  EXPECT_EQ(apiPost("/api/v1/createsg", R"({"name":"lg2","type":0,"sources":["web1","web2"]})"), "{}");
  EXPECT_EQ(apiPost("/api/v1/deleteserver", R"({"name":"web2"})"), "{}");

  // Words for a gone group; "{}" marks where the name goes.
  const std::string goneGroup = "there is no source group \"{}\" (any more): it was deleted or renamed since the page "
                                "was loaded; reload the page";
  // Replaces the first "{}" with the name: group("lg") gives the sentence starting there is no
  // source group "lg" (any more).
  auto group = [&](const std::string& name) {
    std::string w = goneGroup;
    return w.replace(w.find("{}"), 2, name);
  };
  expectAll({
      {Via::kPost, "/api/v1/updateservice",
       R"({"name":"svc1","defn":{"name":"svc1","type":4,"config":"{\"address\":\"127.0.0.1:6379\"}"}})",
       R"({"error":"database error"})",
       R"(there is no service "svc1" any more: it was deleted or renamed since the page was loaded; reload the page)"},
      // Saved under a new name: the service named is the one the page had.
      {Via::kPost, "/api/v1/updateservice",
       R"({"name":"svc1","defn":{"name":"svc9","type":4,"config":"{\"address\":\"127.0.0.1:6379\"}"}})",
       R"({"error":"database error"})",
       R"(there is no service "svc1" any more: it was deleted or renamed since the page was loaded; reload the page)"},
      {Via::kPost, "/api/v1/deleteservice", R"({"name":"svc1"})", R"({"notfound":true})",
       R"(there is no service "svc1" (any more))"},
      // A list group without members left to check: the group is what is gone.
      {Via::kPost, "/api/v1/updatesg", R"({"name":"lg","defn":{"name":"lg","type":0,"sources":["web1"]}})",
       R"({"notfound":true})", group("lg")},
      {Via::kPost, "/api/v1/updatesg", R"({"name":"shg","defn":{"name":"shg","type":1,"regex":"web*"}})",
       R"({"notfound":true})", group("shg")},
      {Via::kPost, "/api/v1/updatesg",
       R"({"name":"aws","defn":{"name":"aws","type":3,"accessKeyId":"a","secretAccessKey":"****","region":1}})",
       R"({"notfound":true})", group("aws")},
      // The group is there, a member is not: that member is named.
      {Via::kPost, "/api/v1/updatesg", R"({"name":"lg2","defn":{"name":"lg2","type":0,"sources":["web1","web2"]}})",
       R"({"notfound":true})",
       R"(the member "web2" is no source the server knows (any more): it was deleted, or has never reported; take )"
       R"(it out of the list)"},
  });
  // The refused update changed nothing: lg2 holds only web1, the member left after web2 was
  // deleted.
  EXPECT_EQ(sql("SELECT group_concat(source) FROM sourcegroup_source WHERE sourcegroup='lg2'"), "web1");
}

// Storage failing under each handler: the reply is the fixed one, the words
// say what could not be done, never storage's own detail. Writes are made to
// fail by triggers that refuse them, reads by tables dropped behind the
// server.
TEST_F(WebApiReasonsTest, StorageFailuresSayWhatCouldNotBeDone) {
  // seed makes the objects the rows name; graphId is the lowest graph id, a graph from web1's
  // graphs report.
  const std::string ops = seed();
  const std::string graphId = sql("SELECT id FROM graph ORDER BY id LIMIT 1");
  // Suffix shared by the storage failures: storage's own message never shows, only this pointer to
  // the log.
  const std::string failed = ": the server's storage failed (the server log says why)";
  const std::string dbError = R"({"error":"database error"})";
  const std::string backend = R"({"error":"backend error"})";
  // One trigger per table and operation, 18 in all, each aborting its statement, so every write to
  // these tables fails while reads still work; name and existence checks pass and the failure
  // comes at the write.
  for (const char* t : {"service", "sourcegroup", "dash", "graph", "config", "source"}) {
    for (const char* op : {"INSERT", "UPDATE", "DELETE"}) {
      // Names such as refuse_INSERT_service keep each trigger distinct.
      sqlExec(std::string("CREATE TRIGGER refuse_") + op + "_" + t + " BEFORE " + op + " ON " + t +
              " BEGIN SELECT RAISE(ABORT, 'refused'); END;");
    }
  }
  // The group, dashboard and agent graphs rows answer with the backend error, the others with the
  // database error; each row is a request that would be taken without the triggers.
  expectAll({
      {Via::kPost, "/api/v1/createservice", R"({"name":"m","type":1,"config":"{\"address\":\"h:1\"}"})", dbError,
       R"(the service "m" could not be stored)" + failed},
      {Via::kPost, "/api/v1/updateservice",
       R"({"name":"svc1","defn":{"name":"svc1","type":4,"config":"{\"address\":\"h:1\"}"}})", dbError,
       R"(the service "svc1" could not be stored)" + failed},
      {Via::kPost, "/api/v1/updateservice",
       R"({"name":"svc1","defn":{"name":"svc9","type":4,"config":"{\"address\":\"h:1\"}"}})", dbError,
       R"(the service "svc1" could not be stored)" + failed},
      {Via::kPost, "/api/v1/deleteservice", R"({"name":"svc1"})", dbError,
       R"(the service "svc1" could not be deleted)" + failed},
      {Via::kPost, "/api/v1/deleteserver", R"({"name":"web2"})", dbError,
       R"(the server "web2" could not be deleted)" + failed},
      {Via::kPost, "/api/v1/reset/source", R"({"name":"web1"})", dbError,
       R"(the dashboard of "web1" could not be reset)" + failed},
      {Via::kPost, "/api/v1/reset/sourcegroup", R"({"name":"lg"})", dbError,
       R"(the dashboard of the source group "lg" could not be reset)" + failed},
      {Via::kPost, "/api/v1/createsg", R"({"name":"g3","type":1,"regex":"x"})", backend,
       "the group could not be stored" + failed},
      {Via::kPost, "/api/v1/updatesg", R"({"name":"shg","defn":{"name":"shg","type":1,"regex":"x"}})", backend,
       "the group could not be stored" + failed},
      {Via::kPost, "/api/v1/deletesg", R"({"name":"lg"})", backend,
       R"(the source group "lg" could not be deleted)" + failed},
      {Via::kPost, "/api/v1/createdash", R"({"name":"d2"})", backend,
       R"(the dashboard "d2" could not be created)" + failed},
      {Via::kPost, "/api/v1/addtodash", R"({"newDash":true,"dashTitle":"d3","graph":)" + graph("0", "0") + "}",
       backend, R"(the dashboard "d3" could not be created)" + failed},
      {Via::kPost, "/api/v1/addtodash", R"({"newDash":false,"dashTitle":"ops","graph":)" + graph("0", "0") + "}",
       backend, R"(the graph could not be added to the dashboard "ops")" + failed},
      {Via::kPost, "/api/v1/renamedash", R"({"id":)" + ops + R"(,"name":"ops2"})", dbError,
       "the dashboard could not be renamed" + failed},
      {Via::kPost, "/api/v1/rmdash", R"({"id":)" + ops + "}", dbError, "the dashboard could not be deleted" + failed},
      {Via::kPost, "/api/v1/save", graph(graphId, sql("SELECT id FROM dash WHERE name='web1'")), dbError,
       R"(the graph "CPU" could not be saved)" + failed},
      {Via::kPost, "/api/v1/deletegraph", R"({"graphid":)" + graphId + "}", dbError,
       "the graph could not be deleted" + failed},
      {Via::kPost, "/api/v1/reorder", R"({"dashid":)" + sql("SELECT id FROM dash WHERE name='web1'") +
                                          R"(,"ids":[)" + graphId + "]}",
       dbError, "the graphs could not be reordered" + failed},
      {Via::kPost, "/api/v1/addgraph", R"({"graph":"sys.cpu.user","source":"web1","destdash":"ops"})", dbError,
       R"(the graph could not be added to the dashboard "ops")" + failed},
      {Via::kPost, "/api/v1/updatepd", R"({"servicekey":"k"})", dbError, "the settings could not be stored" + failed},
      {Via::kPost, "/api/v1/updatenotifcfg", R"({"version":0,"rules":null})", dbError,
       "the rules could not be stored" + failed},
      {Via::kPost, "/api/v1/updateemail", R"({"enabled":false,"to":"","cc":"","prefix":""})", dbError,
       "the recipients could not be stored" + failed},
      {Via::kAgent, "/api/v1/agent/graphs", R"({"source":"web3","graphs":[)" + graph("0", "0") + "]}", backend,
       "the graphs report could not be stored" + failed},
      {Via::kAgent, "/api/v1/agent/instance", R"({"source":"web1","instanceid":"i-1"})", dbError,
       "the instance report could not be stored" + failed},
      {Via::kAgent, "/api/v1/agent/info", R"({"source":"web1","info":{"version":1}})", dbError,
       "the host description could not be stored" + failed},
  });

  // In SQLite dropping a table drops its triggers too; reads of these tables now fail as well.
  sqlExec("DROP TABLE service; DROP TABLE sourcegroup_source; DROP TABLE sourcegroup; DROP TABLE config;");
  // With the group tables gone, createsg cannot check its name and answers with the exists record;
  // with config gone, updatenotifcfg cannot read the channel settings that destinations must name.
  expectAll({
      {Via::kGet, "/api/v1/getservices", "", dbError, "the services could not be read" + failed},
      {Via::kGet, "/api/v1/getsourcegroups", "", dbError, "the source groups could not be read" + failed},
      {Via::kGet, "/api/v1/getsgnames", "", dbError, "the names of the source groups could not be read" + failed},
      {Via::kGet, "/api/v1/getsgmetrics", R"({"sourcegroup":"lg"})", dbError,
       R"(the metrics of the source group "lg" could not be read)" + failed},
      // Storage's name check takes a lookup that fails for a name that is
      // taken: the words say the name could not be checked.
      {Via::kPost, "/api/v1/createsg", R"({"name":"g4","type":1,"regex":"x"})", R"({"exists":true})",
       R"(the server could not check whether the name "g4" is free: the server's storage failed (the server log )"
       R"(says why))"},
      {Via::kPost, "/api/v1/updatenotifcfg", R"({"version":0,"rules":null})", dbError,
       "the stored settings of HipChat rooms, Slack channels or webhooks, which the rules' destinations must name, "
       "could not be read (the server log names them)"},
  });
  // The remaining tables the next handlers read are dropped; alertupdate then answers with the
  // backend error, the reads with the database error.
  sqlExec("DROP TABLE alerts_graph; DROP TABLE graph; DROP TABLE dash; DROP TABLE series; DROP TABLE source;");
  expectAll({
      {Via::kGet, "/api/v1/getdashboards", "", dbError, "the dashboards could not be read" + failed},
      {Via::kGet, "/api/v1/getgraphaddinfo", "", dbError,
       "the names of the servers, services, source groups and dashboards could not be read" + failed},
      {Via::kGet, "/api/v1/getgraphs", R"({"dash":"ops"})", dbError,
       R"(the graphs of "ops" could not be read)" + failed},
      {Via::kGet, "/api/v1/getalertlevel", R"({"gid":1})", dbError,
       "the alert level of the graph could not be read" + failed},
      {Via::kGet, "/api/v1/getsrcnames", "", dbError,
       "the names of the servers and services could not be read" + failed},
      {Via::kGet, "/api/v1/getsrcmetrics", R"({"source":"web1"})", dbError,
       R"(the metrics of "web1" could not be read)" + failed},
      {Via::kGet, "/api/v1/check", R"({"metrics":[{"stype":0,"source":"web1","metric":"m"}]})", dbError,
       "the metrics could not be checked" + failed},
      {Via::kPost, "/api/v1/alertupdate", R"({"graphid":1})", backend,
       "the alert state of the graph could not be updated" + failed},
  });
}

// The rule book that does not read when a channel's settings are changed:
// the settings are stored, and the words say so, with what was not done.
TEST_F(WebApiReasonsTest, SettingsStoredButRulesNotUpdatedSaySo) {
  // HipChat room ops is stored first, so the update below replaces it and the rule book has to be
  // pruned.
  EXPECT_EQ(apiPost("/api/v1/updatehc", R"({"entries":[{"room":"ops","token":"S3CRET-PW"}]})"), "{}");
  // The rule book no longer parses, so the update below cannot prune it.
  sqlExec("UPDATE config SET value='{broken' WHERE key='notifyrulebook.config'");
  expectAll({
      {Via::kPost, "/api/v1/updatehc", R"({"entries":[{"room":"qa","token":"S3CRET-PW"}]})",
       R"({"error":"database error"})",
       "the settings were stored, but the notification rules that name removed entries were not updated: the "
       "stored rules could not be read (the server log says why)"},
  });
  // The new entry qa was stored despite the error reply, its missing server stored as "".
  EXPECT_EQ(sql("SELECT value FROM config WHERE key='hipchat.config.v2'"),
            R"({"entries":[{"room":"qa","token":"S3CRET-PW","server":""}]})");
}

// A test mail with no mail server set: the reply is the mail client's
// complaint as before; the words and the log say what is missing.
TEST_F(WebApiReasonsTest, ATestMailWithoutAMailServerSaysWhereToSetOne) {
  // No mail server is configured, so the send fails in the mail client.
  const Refused got = answer(post("/api/v1/testemail", R"({"to":"ops@h.example"})"));
  // The body carries the mail client's own message unchanged.
  EXPECT_EQ(got.body, R"({"result":"send failed: URL using bad/illegal format or missing URL"})");
  EXPECT_EQ(got.reason,
            "no mail server is set in server.cfg (email.smtpserver): set email.smtpserver and email.from there and "
            "restart korvane-server");
  // The same words go to the server log after an "email: test mail failed: " prefix.
  EXPECT_TRUE(waitForLog("email: test mail failed: no mail server is set in server.cfg (email.smtpserver): set "
                         "email.smtpserver and email.from there and restart korvane-server"))
      << log();
}

}  // namespace
