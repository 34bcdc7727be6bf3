// Web API against the real server: source groups of the four kinds, services,
// servers, resets and the name and metric pickers, with every reply the
// endpoints give and the secrets masked on every list.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "../api_fixture.h"

namespace {

using namespace korvane_test;

class WebApiSourcesTest : public ApiTest {
 protected:
  void SetUp() override {
    ApiTest::SetUp();
    startApi();
    report("web1", "sys.cpu.user");
    report("web2", "sys.mem.used");
    agentGraphs("web1", {"sys.cpu.user"});
  }
  int lines(const std::string& text) {
    int n = 0;
    for (const auto& l : logLines()) n += l == text;
    return n;
  }
};

TEST_F(WebApiSourcesTest, SourceGroupsOfEveryKind) {
  struct {
    std::string body, reply;
  } creates[] = {
      {R"({"name":"lg","type":0,"sources":["web1","web2"]})", "{}"},
      {R"({"name":"shg","type":1,"regex":"web*"})", "{}"},
      {R"({"name":"pxg","type":2,"regex":"^web[0-9]$"})", "{}"},
      {R"({"name":"awsg","type":3,"accessKeyId":"AKID","secretAccessKey":"AWS-SECRET-1","region":4,)"
       R"("tags":[{"key":"env","value":"prod"}]})",
       "{}"},
      {R"({"name":"lg","type":1,"regex":"x"})", R"({"exists":true})"},
      {R"({"name":"web1","type":1,"regex":"x"})", R"({"exists":true})"},
      // A member that is no known source: the reply is the fixed one, the members are named in the log.
      {R"({"name":"nolist","type":0,"sources":["web1","ghost","nope"]})", R"({"notfound":true})"},
      {R"({"name":"bad","type":4,"regex":"x"})", R"({"error":"bad input"})"},
      {R"({"name":"","type":1,"regex":"x"})", R"({"error":"bad input"})"},
      {R"({"name":"aws2","type":3,"secretAccessKey":"s","region":1})", R"({"error":"bad input"})"},
      {R"({"name":"aws3","type":3,"accessKeyId":"a","secretAccessKey":"s","region":10})", R"({"error":"bad input"})"},
      {R"({"name":"sh2","type":1,"regex":""})", R"({"error":"bad input"})"},
      {R"({"name":"px2","type":2,"regex":""})", R"({"rxerror":"empty regex"})"},
      {R"({"name":"a b","type":1,"regex":"x"})", R"({"error":"backend error"})"},
      {R"({"name":"px3","type":2,"regex":"x","sources":"notalist"})", R"({"error":"bad json"})"},
      // A new group has no stored key for a mask to stand for.
      {R"({"name":"aws4","type":3,"accessKeyId":"a","secretAccessKey":"****","region":1})", R"({"error":"bad input"})"},
  };
  for (const auto& c : creates) EXPECT_EQ(apiPost("/api/v1/createsg", c.body), c.reply) << c.body;
  EXPECT_EQ(lines("hCreateSourceGroup: bad input"), 4);  // not for the empty shell pattern
  EXPECT_TRUE(hasLine("CreateSourceGroupList: sourcegroup [nolist]: no source named [ghost], [nope]")) << log();
  EXPECT_TRUE(hasLine("hCreateSourceGroup: bad input: group [aws4]: the secret access key \"****\" stands for no "
                      "stored key"))
      << log();
  EXPECT_EQ(log().find("FOREIGN KEY"), std::string::npos) << log();
  std::string rx = apiPost("/api/v1/createsg", R"({"name":"px4","type":2,"regex":"("})");
  EXPECT_EQ(rx.rfind(R"({"rxerror":")", 0), 0u) << rx;
  EXPECT_GT(rx.size(), std::string(R"({"rxerror":""})").size()) << rx;
  EXPECT_EQ(sql("SELECT count(*) FROM sourcegroup WHERE name IN ('px2','px4','sh2','nolist')"), "0");

  // Every new group's dashboard is the seven default graphs on the group's own name.
  for (const char* g : {"lg", "pxg", "awsg"}) {
    EXPECT_EQ(sql(std::string("SELECT count(*) FROM graph WHERE dashid=(SELECT id FROM dash WHERE name='") + g +
                  "' AND type=1) AND metrics LIKE '%\"source\":\"" + g + "\"%'"),
              "7")
        << g;
  }
  EXPECT_EQ(sql("SELECT name FROM graph WHERE dashid=(SELECT id FROM dash WHERE name='lg') ORDER BY id LIMIT 1"),
            "Overall Load");

  // The new AWS group was fetched at once (its EC2 endpoint is a closed
  // loopback port here). The list shows the fetch and masks the AWS secret;
  // the raw body never holds it.
  EXPECT_TRUE(WaitUntil([&] { return sql("SELECT fetchts FROM sourcegroup WHERE name='awsg'") != "0"; }));
  std::string list = api(get("/api/v1/getsourcegroups"));
  EXPECT_EQ(list.find("AWS-SECRET-1"), std::string::npos) << list;
  EXPECT_NE(list.find(R"({"name":"awsg","type":3,"lastfetchts":)"), std::string::npos) << list;
  EXPECT_NE(list.find(R"("lastfetchlog":"ERROR: while performing AWS API query: )"), std::string::npos) << list;
  EXPECT_NE(list.find(R"(","accessKeyId":"AKID","secretAccessKey":"****","region":4,)"
                      R"("tags":[{"key":"env","value":"prod"}]})"),
            std::string::npos)
      << list;
  EXPECT_NE(list.find(R"({"name":"lg","type":0,"sources":["web1","web2"]})"), std::string::npos) << list;
  EXPECT_NE(list.find(R"({"name":"pxg","type":2,"regex":"^web[0-9]$"})"), std::string::npos) << list;

  // The masked secret sent back keeps the stored one; a new one replaces it.
  const std::string awsBack = R"({"name":"awsg","defn":{"name":"awsg","type":3,"accessKeyId":"AKID2",)"
                              R"("secretAccessKey":"****","region":0,"tags":[]}})";
  EXPECT_EQ(apiPost("/api/v1/updatesg", awsBack), "{}");
  EXPECT_NE(sql("SELECT config FROM sourcegroup WHERE name='awsg'").find("\"AWS-SECRET-1\""), std::string::npos);
  EXPECT_NE(sql("SELECT config FROM sourcegroup WHERE name='awsg'").find("\"AKID2\""), std::string::npos);
  EXPECT_EQ(apiPost("/api/v1/updatesg", R"({"name":"awsg","defn":{"name":"awsg","type":3,"accessKeyId":"AKID2",)"
                                        R"("secretAccessKey":"AWS-SECRET-2","region":0}})"),
            "{}");
  EXPECT_NE(sql("SELECT config FROM sourcegroup WHERE name='awsg'").find("\"AWS-SECRET-2\""), std::string::npos);

  struct {
    std::string body, reply;
  } updates[] = {
      {R"({"name":"lg","defn":{"name":"lg2","type":0,"sources":["web1"]}})", "{}"},
      {R"({"name":"ghost","defn":{"name":"ghost","type":1,"regex":"x"}})", R"({"notfound":true})"},
      {R"({"name":"lg2","defn":{"name":"shg","type":1,"regex":"x"}})", R"({"exists":true})"},
      {R"({"name":"lg2","defn":{"name":"lg2","type":0,"sources":["web2","ghost"]}})", R"({"notfound":true})"},
      {R"({"name":"nogroup","defn":{"name":"nogroup","type":0,"sources":["web1"]}})", R"({"notfound":true})"},
      {R"({"name":"pxg","defn":{"name":"pxg","type":2,"regex":"[a-"}})", ""},  // rxerror, below
      {R"({"name":"pxg","defn":{"name":"pxg","type":2,"regex":""}})", R"({"rxerror":"empty regex"})"},
      {R"({"name":"shg","defn":{"name":"shg","type":1,"regex":""}})", R"({"error":"backend error"})"},
      {R"({"name":"","defn":{"name":"x","type":1,"regex":"x"}})", R"({"error":"bad input"})"},
      {R"({"name":"shg","defn":{"name":"shg","type":9}})", R"({"error":"bad input"})"},
      // Nor does a group of another kind stored under the name.
      {R"({"name":"shg","defn":{"name":"shg","type":3,"accessKeyId":"a","secretAccessKey":"****","region":1}})",
       R"({"error":"bad input"})"},
  };
  for (const auto& c : updates) {
    std::string got = apiPost("/api/v1/updatesg", c.body);
    if (c.reply.empty()) {
      EXPECT_EQ(got.rfind(R"({"rxerror":")", 0), 0u) << got;
    } else {
      EXPECT_EQ(got, c.reply) << c.body;
    }
  }
  EXPECT_EQ(lines("hUpdateSourceGroup: bad input"), 2);
  EXPECT_TRUE(hasLine("UpdateToSourceGroupList: sourcegroup [lg2]: no source named [ghost]")) << log();
  EXPECT_EQ(sql("SELECT count(*) FROM sourcegroup WHERE name='aws4' OR config LIKE '%\"****\"%'"), "0");
  EXPECT_EQ(sql("SELECT config FROM sourcegroup WHERE name='pxg'"), "^web[0-9]$");
  EXPECT_EQ(sql("SELECT count(*) FROM dash WHERE name='lg2' AND type=1"), "1");

  EXPECT_EQ(api(get("/api/v1/getsgnames")), R"({"sourcegroups":["awsg","lg2","pxg","shg"]})");
  EXPECT_EQ(apiGet("/api/v1/getsgmetrics", R"({"sourcegroup":"shg"})"),
            R"({"metrics":["sys.cpu.user","sys.mem.used"]})");
  EXPECT_EQ(apiGet("/api/v1/getsgmetrics", R"({"sourcegroup":""})"), R"({"error":"bad input"})");

  EXPECT_EQ(apiPost("/api/v1/reset/sourcegroup", R"({"name":"lg2"})"), "{}");
  EXPECT_EQ(apiPost("/api/v1/reset/sourcegroup", R"({"name":"ghost"})"), R"({"error":"database error"})");
  EXPECT_EQ(apiPost("/api/v1/reset/sourcegroup", R"({"name":""})"), R"({"error":"bad input"})");
  EXPECT_TRUE(hasLine("hResetSourceGroup: bad input"));

  EXPECT_EQ(apiPost("/api/v1/deletesg", R"({"name":"lg2"})"), "{}");
  EXPECT_EQ(apiPost("/api/v1/deletesg", R"({"name":"lg2"})"), R"({"error":"backend error"})");
  EXPECT_EQ(apiPost("/api/v1/deletesg", R"({"name":""})"), R"({"error":"bad input"})");
  EXPECT_TRUE(hasLine("hDeleteSourceGroup: bad input"));
  EXPECT_EQ(sql("SELECT count(*) FROM dash WHERE name='lg2'"), "0");
}

TEST_F(WebApiSourcesTest, GroupsCreatedAtOnceEachGetTheirOwnDashboard) {
  constexpr int kGroups = 8;
  std::vector<std::thread> threads;
  std::vector<std::string> replies(kGroups);
  for (int i = 0; i < kGroups; ++i) {
    threads.emplace_back([&, i] {
      replies[i] = post("/api/v1/createsg", R"({"name":"par)" + std::to_string(i) + R"(","type":1,"regex":"web*"})").body;
    });
  }
  for (auto& t : threads) t.join();
  for (int i = 0; i < kGroups; ++i) {
    const std::string g = "par" + std::to_string(i);
    EXPECT_EQ(replies[i], "{}") << g;
    EXPECT_EQ(sql("SELECT count(*) FROM graph WHERE dashid=(SELECT id FROM dash WHERE name='" + g + "')"), "7") << g;
    // No metric of the group's dashboard names another group.
    EXPECT_EQ(sql("SELECT count(*) FROM graph WHERE dashid=(SELECT id FROM dash WHERE name='" + g +
                  "') AND replace(metrics, '\"source\":\"" + g + "\"', '') LIKE '%\"source\":\"par%'"),
              "0")
        << g;
  }
}

TEST_F(WebApiSourcesTest, ServicesServersAndSources) {
  const std::string mysql =
      R"({"name":"db1","type":0,"config":"{\"address\":\"h:3306\",\"user\":\"u\",\"pass\":\"DB-SECRET\"}"})";
  const std::string http =
      R"({"name":"site","type":2,"config":"{\"url\":\"http://admin:URL-SECRET@h/\",\"method\":\"GET\",)"
      R"(\"header\":[{\"key\":\"X-Api-Key\",\"value\":\"HDR-SECRET\"},{\"key\":\"Accept\",\"value\":\"a/b\"}],\"body\":\"\"}"})";
  struct {
    std::string body, reply;
  } creates[] = {
      {mysql, "{}"},
      {http, "{}"},
      {mysql, R"({"exists":true})"},
      {R"({"name":"web1","type":1,"config":"{\"address\":\"h:1\"}"})", R"({"exists":true})"},
      {R"({"name":"m2","type":0,"config":"{\"user\":\"u\"}"})", R"({"error":"bad input"})"},
      {R"({"name":"m3","type":12,"config":"{\"address\":\"h\"}"})", R"({"error":"bad input"})"},
      {R"({"name":"m 4","type":1,"config":"{\"address\":\"h\"}"})", R"({"error":"bad input"})"},
      {R"({"name":"m5","type":"0"})", R"({"error":"bad json"})"},
      // A key the kind's settings lack is refused (named in the log), not dropped with its value.
      {R"({"name":"r1","type":4,"config":"{\"address\":\"h:6379\",\"password\":\"s\"}"})",
       R"({"error":"bad input"})"},
      {R"({"name":"r1","type":4,"config":"{\"Address\":\"h:6379\",\"PASS\":\"s\"}"})", "{}"},
      {R"({"name":"m6","type":0,"config":"{\"addr\":\"h\"}"})", R"({"error":"bad input"})"},
  };
  for (const auto& c : creates) EXPECT_EQ(apiPost("/api/v1/createservice", c.body), c.reply) << c.body;
  for (const char* line :
       {R"(hCreateService: bad input: service [r1]: a Redis service has no configuration key "password")",
        R"(hCreateService: bad input: service [m6]: a MySQL service has no configuration key "addr")",
        R"(hCreateService: bad input: service [m2]: address must be specified)",
        R"(hCreateService: bad input: service [m3]: type 12 is no kind of service)",
        R"(hCreateService: bad input: service [m 4]: the name "m 4" does not match the name pattern)"}) {
    EXPECT_TRUE(hasLine(line)) << line << "\n" << log();
  }
  EXPECT_EQ(sql("SELECT config FROM service WHERE name='r1'"), R"({"Address":"h:6379","PASS":"s"})");
  EXPECT_EQ(sql("SELECT count(*) FROM service WHERE name='m6'"), "0");

  std::string list = api(get("/api/v1/getservices"));
  for (const char* secret : {"DB-SECRET", "URL-SECRET", "HDR-SECRET"}) {
    EXPECT_EQ(list.find(secret), std::string::npos) << secret << " in " << list;
  }
  EXPECT_NE(list.find(R"(\"pass\":\"****\")"), std::string::npos) << list;
  EXPECT_NE(list.find(R"(http://admin:****@h/)"), std::string::npos) << list;
  EXPECT_NE(list.find(R"({\"key\":\"Accept\",\"value\":\"a/b\"})"), std::string::npos) << list;

  // The list's service posted back keeps every secret; a rename carries the service along.
  const std::string back =
      R"({"name":"site","defn":{"name":"site2","type":2,"config":"{\"url\":\"http://admin:****@h/\",\"method\":\"GET\",)"
      R"(\"header\":[{\"key\":\"X-Api-Key\",\"value\":\"****\"}],\"body\":\"\"}"}})";
  EXPECT_EQ(apiPost("/api/v1/updateservice", back), "{}");
  const std::string stored = sql("SELECT config FROM service WHERE name='site2'");
  EXPECT_NE(stored.find("http://admin:URL-SECRET@h/"), std::string::npos) << stored;
  EXPECT_NE(stored.find("HDR-SECRET"), std::string::npos) << stored;
  EXPECT_EQ(apiPost("/api/v1/updateservice",
                    R"({"name":"db1","defn":{"name":"db1","type":0,"config":"{\"address\":\"h:3306\",\"pass\":\"****\"}"}})"),
            "{}");
  EXPECT_EQ(sql("SELECT config FROM service WHERE name='db1'"), R"({"address":"h:3306","user":"","pass":"DB-SECRET"})");
  // The stored password never follows the service to another address, and
  // the mask is not stored in its place: the change is refused, with the
  // fixed reply of a failed check; the log says why.
  EXPECT_EQ(apiPost("/api/v1/updateservice",
                    R"({"name":"db1","defn":{"name":"db1","type":0,"config":"{\"address\":\"evil:3306\",\"pass\":\"****\"}"}})"),
            R"({"error":"bad input"})");
  EXPECT_TRUE(hasLine(R"(hUpdateService: bad input: service [db1]: a "****" stands for no secret stored for its address)"))
      << log();
  EXPECT_EQ(sql("SELECT config FROM service WHERE name='db1'"), R"({"address":"h:3306","user":"","pass":"DB-SECRET"})");
  const std::string moved =
      R"({"name":"site2","defn":{"name":"site2","type":2,"config":"{\"url\":\"http://admin:NEW@evil/\",\"method\":\"GET\",)"
      R"(\"header\":[{\"key\":\"X-Api-Key\",\"value\":\"NEW-KEY\"}],\"body\":\"\"}"}})";
  EXPECT_EQ(apiPost("/api/v1/updateservice", moved), "{}");
  const std::string movedStored = sql("SELECT config FROM service WHERE name='site2'");
  for (const char* secret : {"URL-SECRET", "HDR-SECRET"}) {
    EXPECT_EQ(movedStored.find(secret), std::string::npos) << movedStored;
  }
  struct {
    std::string body, reply;
  } updates[] = {
      {R"({"name":"db1","defn":{"name":"site2","type":1,"config":"{\"address\":\"h:1\"}"}})", R"({"exists":true})"},
      {R"({"name":"ghost","defn":{"name":"ghost","type":1,"config":"{\"address\":\"h:1\"}"}})",
       R"({"error":"database error"})"},
      {R"({"name":"","defn":{"name":"x","type":1,"config":"{\"address\":\"h\"}"}})", R"({"error":"bad input"})"},
      {R"({"name":"db1","defn":{"name":"db1","type":1,"config":"{}"}})", R"({"error":"bad input"})"},
      {R"({"name":"db1","defn":{"name":"db1","type":0,"config":"{\"address\":\"h\",\"password\":\"p\"}"}})",
       R"({"error":"bad input"})"},
  };
  for (const auto& c : updates) EXPECT_EQ(apiPost("/api/v1/updateservice", c.body), c.reply) << c.body;

  EXPECT_EQ(api(get("/api/v1/getsrcnames")), R"({"servers":["web1","web2"],"services":null})");
  EXPECT_EQ(apiGet("/api/v1/getsrcmetrics", R"({"source":"web1"})"), R"({"metrics":["sys.cpu.user"]})");
  EXPECT_EQ(apiGet("/api/v1/getsrcmetrics", R"({"source":""})"), R"({"error":"bad input"})");

  EXPECT_EQ(apiPost("/api/v1/reset/source", R"({"name":"web1"})"), "{}");
  EXPECT_EQ(apiPost("/api/v1/reset/source", R"({"name":"web2"})"), R"({"error":"database error"})");
  EXPECT_EQ(apiPost("/api/v1/reset/source", R"({"name":""})"), R"({"error":"bad input"})");
  EXPECT_TRUE(hasLine("hResetSource: bad input"));

  for (const char* path : {"/api/v1/deleteservice", "/api/v1/deleteserver"}) {
    const std::string name = std::string(path) == "/api/v1/deleteservice" ? "db1" : "web2";
    EXPECT_EQ(apiPost(path, R"({"name":")" + name + "\"}"), "{}") << path;
    EXPECT_EQ(apiPost(path, R"({"name":")" + name + "\"}"), R"({"notfound":true})") << path;
    EXPECT_EQ(apiPost(path, R"({"name":""})"), R"({"error":"bad input"})") << path;
  }
  EXPECT_EQ(sql("SELECT count(*) FROM service WHERE name='db1'"), "0");
  EXPECT_EQ(sql("SELECT count(*) FROM source WHERE name='web2'"), "0");
}

// Each kind takes every address its monitor can poll, as the service
// management page checks it too; any other is refused with the fixed reply
// of a failed check, the address named in the log line, on creation and on
// a change of address.
TEST_F(WebApiSourcesTest, AddressesTheMonitorsCanPoll) {
  const std::string refused = R"({"error":"bad input"})";
  struct {
    int type;
    const char* address;
    bool good;
  } cases[] = {
      {1, "h:1", true},           {1, "db.example:65535", true}, {4, "[::1]:6379", true},   {4, ":6379", true},
      {1, ":11211", true},        {0, "db1:mysql", true},        {3, "db1", true},          {3, "db1:", true},
      {3, "db1:0", true},         {3, "db1:x", true},            {3, "/run/postgresql", true},
      {5, "[::1]", true},         {6, "es.example", true},       {6, "es.example:", true},
      {1, "h", false},            {1, "h:", false},              {4, "h:0", false},         {4, "h:65536", false},
      {4, "h:63a9", false},       {4, "::1:6379", false},        {1, "http://h:80", false}, {4, "a b:6379", false},
      {4, "[::1:6379", false},    {5, "m1:", false},             {5, "::1", false},         {5, ":27017", false},
      {6, "a b", false},          {6, ":9200", false},
  };
  int n = 0;
  int named = 0;
  for (const auto& c : cases) {
    const std::string name = "svc" + std::to_string(n++);
    const std::string config = std::string(R"({\"address\":\")") + c.address + R"(\"})";
    EXPECT_EQ(apiPost("/api/v1/createservice",
                      R"({"name":")" + name + R"(","type":)" + std::to_string(c.type) + R"(,"config":")" + config + "\"}"),
              c.good ? "{}" : refused)
        << c.type << " " << c.address;
    // The request limiter lets five lines of a kind a second through.
    if (!c.good && ++named <= 4) {
      EXPECT_TRUE(hasLine("hCreateService: bad input: service [" + name + "]: the address \"" + c.address + "\" is not " +
                          (c.type == 5 || c.type == 6 ? "host or host:port" : "host:port")))
          << c.address << "\n" << log();
    }
  }
  int good = 0;
  for (const auto& c : cases) good += c.good;
  EXPECT_EQ(sql("SELECT count(*) FROM service"), std::to_string(good));

  // A change to an address the monitor cannot poll is refused; the stored one stays.
  EXPECT_EQ(apiPost("/api/v1/updateservice",
                    R"({"name":"svc0","defn":{"name":"svc0","type":4,"config":"{\"address\":\"h\",\"pass\":\"\"}"}})"),
            refused);
  EXPECT_TRUE(hasLine(R"(hUpdateService: bad input: service [svc0]: the address "h" is not host:port)")) << log();
  EXPECT_EQ(sql("SELECT config FROM service WHERE name='svc0'"), R"({"address":"h:1"})");
}

// A stored service whose address the check refuses (stored before the check
// took its form) can be renamed and given a new password without touching
// its address; a new address is checked.
TEST_F(WebApiSourcesTest, AChangeKeepingTheStoredAddressIsNotRefusedForIt) {
  sqlExec(R"(INSERT INTO service (name, type, config) VALUES ('old', 4, '{"address":"cache1","pass":"OLD-PW"}'))");
  struct {
    std::string body, reply, stored;
  } cases[] = {
      {R"({"name":"old","defn":{"name":"old2","type":4,"config":"{\"address\":\"cache1\",\"pass\":\"****\"}"}})", "{}",
       R"({"address":"cache1","pass":"OLD-PW"})"},
      {R"({"name":"old2","defn":{"name":"old2","type":4,"config":"{\"address\":\"cache1\",\"pass\":\"NEW-PW\"}"}})",
       "{}", R"({"address":"cache1","pass":"NEW-PW"})"},
      {R"({"name":"old2","defn":{"name":"old2","type":4,"config":"{\"address\":\"cache2\",\"pass\":\"NEW-PW\"}"}})",
       R"({"error":"bad input"})", R"({"address":"cache1","pass":"NEW-PW"})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(apiPost("/api/v1/updateservice", c.body), c.reply) << c.body;
    EXPECT_EQ(sql("SELECT config FROM service WHERE name='old2'"), c.stored) << c.body;
  }
}

TEST_F(WebApiSourcesTest, StorageFailuresGiveTheGeneralReplies) {
  sqlExec("DROP TABLE service; DROP TABLE sourcegroup_source; DROP TABLE sourcegroup;");
  EXPECT_EQ(api(get("/api/v1/getservices")), R"({"error":"database error"})");
  EXPECT_EQ(api(get("/api/v1/getsourcegroups")), R"({"error":"database error"})");
  EXPECT_EQ(api(get("/api/v1/getsgnames")), R"({"error":"database error"})");
  EXPECT_EQ(apiPost("/api/v1/createservice", R"({"name":"m","type":1,"config":"{\"address\":\"h:1\"}"})"),
            R"({"error":"database error"})");
}

}  // namespace
