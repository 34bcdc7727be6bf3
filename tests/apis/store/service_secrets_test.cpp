// What every reader of the service list sees of a monitor's secrets, on the
// real server: the web API list, the Manage Services page and the REST list
// show the token in a monitor URL's query masked, the web API's save of the
// shown settings keeps the stored token, and settings that do not decode by
// their type (a damaged or hand-edited row) are never shown in clear.
#include <gtest/gtest.h>

#include <string>

#include "../pages_fixture.h"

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

}  // namespace
