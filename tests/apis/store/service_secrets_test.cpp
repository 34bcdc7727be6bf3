// What every reader of the service list sees of a monitor's secrets, on the
// real server: the web API list, the Manage Services page and the REST list
// show the token in a monitor URL's query masked, the web API's save of the
// shown settings keeps the stored token, and settings that do not decode by
// their type (a damaged or hand-edited row) are never shown in clear; a
// "****" that stands for no stored secret of the same destination is
// refused by the web API (which the service form posts to) and by REST, and
// never stored.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>

#include "../pages_fixture.h"
#include "models/service_types.h"
#include "util/json_value.h"

namespace {

using namespace korvane_test;

class ServiceSecretsTest : public PagesTest {
 protected:
  // The places that show the service list.
  std::vector<std::pair<std::string, std::string>> shown() {
    return {{"web API list", api(get("/api/v1/getservices"))},
            {"Manage Services page", page("/manage/services")},
            {"REST list", get("/pubapi/v1/service/list").body}};
  }
};

TEST_F(ServiceSecretsTest, QueryTokensOfMonitorUrlsAreMaskedAndKept) {
  startApi();
  const std::string create =
      R"({"name":"site","type":2,"config":"{\"url\":\"http://u:URL-SECRET@127.0.0.1:1/url?token=TOKEN-SECRET&id=7\",)"
      R"(\"method\":\"GET\",\"header\":null,\"body\":\"\"}"})";
  ASSERT_EQ(apiPost("/api/v1/createservice", create), "{}");
  for (const auto& [where, text] : shown()) {
    EXPECT_EQ(text.find("TOKEN-SECRET"), std::string::npos) << where << ": " << text;
    EXPECT_EQ(text.find("URL-SECRET"), std::string::npos) << where << ": " << text;
  }
  const std::string list = api(get("/api/v1/getservices"));
  EXPECT_NE(list.find(R"(http://u:****@127.0.0.1:1/url?token=****\\u0026id=****)"), std::string::npos) << list;

  // The settings as shown, saved again, keep the stored token and password.
  const std::string back =
      R"({"name":"site","defn":{"name":"site","type":2,"config":"{\"url\":\"http://u:****@127.0.0.1:1/url?token=****&id=****\",)"
      R"(\"method\":\"GET\",\"header\":null,\"body\":\"\"}"}})";
  EXPECT_EQ(apiPost("/api/v1/updateservice", back), "{}");
  const std::string stored = sql("SELECT config FROM service WHERE name='site'");
  EXPECT_NE(stored.find("http://u:URL-SECRET@127.0.0.1:1/url?token=TOKEN-SECRET"), std::string::npos) << stored;
  EXPECT_NE(stored.find("id=7"), std::string::npos) << stored;
  // A new value replaces the stored one.
  const std::string changed =
      R"({"name":"site","defn":{"name":"site","type":2,"config":"{\"url\":\"http://u:****@127.0.0.1:1/url?token=NEW&id=****\",)"
      R"(\"method\":\"GET\",\"header\":null,\"body\":\"\"}"}})";
  EXPECT_EQ(apiPost("/api/v1/updateservice", changed), "{}");
  const std::string after = sql("SELECT config FROM service WHERE name='site'");
  EXPECT_NE(after.find("token=NEW"), std::string::npos) << after;
  EXPECT_NE(after.find("id=7"), std::string::npos) << after;
}

TEST_F(ServiceSecretsTest, SettingsThatDoNotDecodeAreNeverShownInClear) {
  startApi();
  sqlExec(R"(INSERT INTO service (name, type, config) VALUES ('broken', 0, 'not json "pass":"DB-SECRET"');)");
  sqlExec(R"(INSERT INTO service (name, type, config) VALUES ('odd', 0, '{"address":"h","pass":["DB-SECRET-2"]}');)");
  for (const auto& [where, text] : shown()) {
    EXPECT_EQ(text.find("DB-SECRET"), std::string::npos) << where << ": " << text;
  }
  const std::string list = api(get("/api/v1/getservices"));
  EXPECT_NE(list.find(R"({"name":"broken","type":0,"config":"****"})"), std::string::npos) << list;
}

// Every kind with a secret, each of its secret types left "****" while the
// destination changes: the web API and REST refuse the change with the fixed
// reply of a failed check, "bad input" (the reason goes to the log line), and
// the stored settings stay as they were; a new service holding "****" is
// refused too.
TEST_F(ServiceSecretsTest, AMaskForANewDestinationIsRefusedAndNeverStored) {
  startApi();
  const std::string refusal = "bad input";
  struct {
    std::uint64_t type;
    std::string secret;  // which secret is left masked
    std::string stored, sent;
  } cases[] = {
      {0, "password", R"({"address":"h:3306","user":"u","pass":"S0"})",
       R"({"address":"evil:3306","user":"u","pass":"****"})"},
      {2, "URL password", R"({"url":"http://u:S2@h/x","method":"GET","header":null,"body":""})",
       R"({"url":"http://u:****@evil/x","method":"GET","header":null,"body":""})"},
      {2, "query value", R"({"url":"http://h/x?token=S2","method":"GET","header":null,"body":""})",
       R"({"url":"https://h/x?token=****","method":"GET","header":null,"body":""})"},
      {2, "credential header",
       R"({"url":"http://h/x","method":"GET","header":[{"key":"Authorization","value":"Bearer S2"}],"body":""})",
       R"({"url":"http://evil/x","method":"GET","header":[{"key":"Authorization","value":"****"}],"body":""})"},
      {3, "password", R"({"address":"h","user":"u","pass":"S3","ssl":false,"database":""})",
       R"({"address":"evil","user":"u","pass":"****","ssl":false,"database":""})"},
      {4, "password", R"({"address":"h:6379","pass":"S4"})", R"({"address":"evil:6379","pass":"****"})"},
      {5, "password", R"({"address":"h","user":"u","pass":"S5"})", R"({"address":"evil","user":"u","pass":"****"})"},
      {6, "password", R"({"address":"h","https":true,"user":"u","pass":"S6"})",
       R"({"address":"h","https":false,"user":"u","pass":"****"})"},
      {7, "password", R"({"address":"h","index":"i","https":false,"user":"u","pass":"S7"})",
       R"({"address":"evil","index":"i","https":false,"user":"u","pass":"****"})"},
      {8, "password", R"({"address":"h","node":"n","https":false,"user":"u","pass":"S8"})",
       R"({"address":"evil","node":"n","https":false,"user":"u","pass":"****"})"},
      {9, "URL password", R"({"url":"https://u:S9@h:2376/"})", R"({"url":"https://u:****@evil:2376/"})"},
      {9, "query value", R"({"url":"https://h:2376/?key=S9"})", R"({"url":"http://h:2376/?key=****"})"},
      {10, "query value", R"({"url":"http://h/status?full&key=S10"})", R"({"url":"http://evil/status?full&key=****"})"},
      {10, "URL password", R"({"url":"http://u:S10@h/status"})", R"({"url":"http://u:****@evil/status"})"},
      {11, "URL password", R"({"url":"http://u:S11@h/;csv"})", R"({"url":"http://u:****@evil/;csv"})"},
      {11, "query value", R"({"url":"http://h/;csv?auth=S11"})", R"({"url":"https://h/;csv?auth=****"})"},
  };
  std::set<std::uint64_t> kinds;
  int n = 0;
  for (const auto& c : cases) {
    kinds.insert(c.type);
    const models::ServiceType* kind = models::FindServiceType(c.type);
    ASSERT_NE(kind, nullptr);
    const std::string name = "svc" + std::to_string(n++);
    const std::string where = kind->Name + ", " + c.secret;
    auto defn = [&](const std::string& config) {
      util::json::Value v;
      v["name"] = name;
      v["type"] = c.type;
      v["config"] = config;
      return v;
    };
    // A new service holding the mask has nothing stored for it to stand for.
    EXPECT_EQ(apiPost("/api/v1/createservice", defn(c.sent).dump()), R"({"error":")" + refusal + "\"}") << where;
    EXPECT_EQ(sql("SELECT count(*) FROM service WHERE name='" + name + "'"), "0") << where;

    ASSERT_EQ(apiPost("/api/v1/createservice", defn(c.stored).dump()), "{}") << where;
    const std::string stored = sql("SELECT config FROM service WHERE name='" + name + "'");
    util::json::Value update;
    update["name"] = name;
    update["defn"] = defn(c.sent);
    EXPECT_EQ(apiPost("/api/v1/updateservice", update.dump()), R"({"error":")" + refusal + "\"}") << where;
    EXPECT_EQ(sql("SELECT config FROM service WHERE name='" + name + "'"), stored) << where;

    // REST, where the kind takes the secret from a request at all.
    util::json::Value rest;
    ASSERT_FALSE(util::json::Parse(c.sent, &rest)) << where;
    if (c.secret == "password" &&
        std::find(kind->RestIgnored.begin(), kind->RestIgnored.end(), "pass") != kind->RestIgnored.end()) {
      continue;
    }
    rest["name"] = name;
    rest["type"] = kind->RestNames.front();
    for (const char* path : {"/pubapi/v1/service/update", "/pubapi/v1/service/create"}) {
      Reply r = post(path, rest.dump());
      EXPECT_EQ(r.status, 400) << where << " " << path;
      EXPECT_EQ(r.body, "{\n  \"message\": \"" + refusal + "\"\n}") << where << " " << path;
    }
    EXPECT_EQ(sql("SELECT config FROM service WHERE name='" + name + "'"), stored) << where;
  }
  // Every kind with a secret is in the table.
  for (const models::ServiceType& t : models::ServiceTypes()) {
    if (t.Secrets("{}").empty() && !t.AlwaysMasked && t.Type != models::kServiceHttpURL &&
        t.Type != models::kServiceDocker && t.Type != models::kServicePHP_FPM && t.Type != models::kServiceHAProxy) {
      continue;
    }
    EXPECT_TRUE(kinds.count(t.Type)) << t.Name;
  }
  // The same destination still keeps what is stored, every secret type at once.
  const std::string back =
      R"({"name":"svc1","defn":{"name":"svc1","type":2,"config":"{\"url\":\"http://u:****@h/x?token=****\",)"
      R"(\"method\":\"GET\",\"header\":null,\"body\":\"\"}"}})";
  EXPECT_EQ(apiPost("/api/v1/updateservice", back), R"({"error":")" + refusal + "\"}");
  const std::string kept =
      R"({"name":"svc1","defn":{"name":"svc1","type":2,"config":"{\"url\":\"http://u:****@h/x\",)"
      R"(\"method\":\"GET\",\"header\":null,\"body\":\"\"}"}})";
  EXPECT_EQ(apiPost("/api/v1/updateservice", kept), "{}");
  EXPECT_EQ(sql("SELECT config FROM service WHERE name='svc1'"),
            R"({"url":"http://u:S2@h/x","method":"GET","header":null,"body":""})");
}

}  // namespace
