// Web API against the real server: every refusal keeps its fixed reply (body
// and status, which callers compare) and carries its reason in plain words in
// the header X-Korvane-Reason, which the pages show beside the field; no
// secret of the request is ever in it, nor in the request's log line.
#include <gtest/gtest.h>

#include "../api_fixture.h"

namespace {

using namespace korvane_test;

// What a refused request gets: the body and its reason (percent-encoded as
// the header carries it); "" when it has no reason header.
struct Refused {
  std::string body;
  std::string reason;
};

class WebApiReasonsTest : public ApiTest {
 protected:
  void SetUp() override {
    ApiTest::SetUp();
    startApi();
  }
  Refused answer(const Reply& r) {
    api(r);
    auto h = r.headers.find("x-korvane-reason");
    return {r.body, h == r.headers.end() ? "" : h->second};
  }
};

// The secrets the requests below carry; none may show in a reason.
const char* const kSecrets[] = {"S3CRET-PW", "271828182", "AWS-S3CRET", "HOOK-KEY"};

TEST_F(WebApiReasonsTest, RefusalsKeepTheirReplyAndSayWhyInTheHeader) {
  const std::string dial =
      "the address must be host:port (:port for this machine), the port a number from 1 to 65535 or the name of a "
      "service this server knows";
  struct {
    const char* path;
    std::string body;
    std::string reply;
    std::string reason;
  } cases[] = {
      // Services: what the form lets through (a port named by a service this
      // server does not know), and the settings no form sends.
      {"/api/v1/createservice",
       R"({"name":"r1","type":4,"config":"{\"address\":\"localhost:abc\",\"pass\":\"S3CRET-PW\"}"})",
       R"({"error":"bad input"})", dial},
      {"/api/v1/createservice",
       R"({"name":"m1","type":5,"config":"{\"address\":\"m 1\",\"user\":\"u\",\"pass\":\"S3CRET-PW\"}"})",
       R"({"error":"bad input"})",
       "the address must be host or host:port, without blanks or / ? @ , # %25 \\, the port a number from 1 to 65535"},
      {"/api/v1/createservice",
       R"({"name":"r2","type":4,"config":"{\"address\":\"h:1\",\"password\":\"S3CRET-PW\"}"})",
       R"({"error":"bad input"})", R"(a Redis service has no configuration key "password")"},
      {"/api/v1/createservice", R"({"name":"r3","type":4,"config":"{\"address\":\"h:1\",\"pass\":271828182}"})",
       R"({"error":"bad input"})", "the settings are not JSON of the settings of a Redis service"},
      {"/api/v1/createservice",
       R"({"name":"u1","type":2,"config":"{\"url\":\"http://u:****@h/x\",\"method\":\"GET\"}"})",
       R"({"error":"bad input"})",
       R"(a "****" stands for no secret stored for this address: type the password (each secret) again)"},
      {"/api/v1/createservice", R"({"name":"m 4","type":1,"config":"{\"address\":\"h\"}"})",
       R"({"error":"bad input"})", R"(the name "m 4" does not match the name pattern)"},
      {"/api/v1/createservice", R"({"name":"m2","type":0,"config":"{\"user\":\"u\"}"})", R"({"error":"bad input"})",
       "address must be specified"},
      {"/api/v1/updateservice", R"({"name":"","defn":{}})", R"({"error":"bad input"})", "no service is named"},
      {"/api/v1/deleteservice", R"({"name":""})", R"({"error":"bad input"})", "no service is named"},
      // The rule book: the rule, destination and field at fault.
      {"/api/v1/updatenotifcfg",
       R"({"version":0,"rules":[{"enabled":true,"sources":["a"],"destinations":[{"slack":{"name":"#nope"}}]}]})",
       R"({"error":"bad input"})", R"(rule 1, destination 1 (Slack): no channel "#nope" is set up)"},
      {"/api/v1/updatenotifcfg",
       R"({"version":0,"rules":[{"enabled":true,"sources":["a"],)"
       R"("destinations":[{"email":{"to":["boss@@example"]}}]}]})",
       R"({"error":"bad input"})", R"(rule 1, destination 1 (e-mail): "To": "boss@@example" is not an e-mail address)"},
      // Channel settings.
      {"/api/v1/updatepb", R"({"token":"****"})", R"({"error":"bad input"})",
       R"(a "****" stands for no stored secret of the same entry)"},
      {"/api/v1/updatehc", R"({"entries":[{"room":"","token":"S3CRET-PW"}]})", R"({"error":"bad input"})",
       "the settings fail their check"},
      // The e-mail recipients and the test sends: their replies as they were.
      {"/api/v1/updateemail", R"({"enabled":true,"to":"","cc":""})", R"({"code":1})", "a To address is needed"},
      {"/api/v1/updateemail", R"({"enabled":false,"to":"x","cc":"y"})", R"({"code":3})",
       R"(the To address "x" is not an e-mail address; the Cc address "y" is not an e-mail address)"},
      {"/api/v1/testemail", R"({"to":"boss@@example"})",
       R"({"result":"bad \"To:\" address \"boss@@example\": mail: no angle-addr\n"})",
       R"(the To address "boss@@example" is not an e-mail address)"},
      {"/api/v1/testemail", R"({"to":""})", R"({"result":"need one or more valid email addresses\n"})",
       "a To address is needed"},
      {"/api/v1/testhc", R"({"room":"ops"})", R"({"result":"bad input"})", "a token is needed"},
      {"/api/v1/testhc", R"({"room":"ops","token":"****"})", R"({"result":"bad input"})",
       R"(the token "****" stands for no token stored for this room on this server: type the token)"},
      {"/api/v1/testslack", R"({"channel":"#ops","url":"****"})", R"({"result":"bad input"})",
       R"(the hook URL "****" stands for no URL stored for this channel: type the hook URL)"},
      {"/api/v1/testwebhook", R"({"url":"ftp://u:HOOK-KEY@h/"})", R"({"result":"bad input"})",
       "the URL must be an http or https URL"},
      // Source groups.
      {"/api/v1/createsg", R"({"name":"aws1","type":3,"secretAccessKey":"AWS-S3CRET","region":1})",
       R"({"error":"bad input"})",
       "an AWS group needs its access key id, its secret access key, a region and a key for each tag"},
      {"/api/v1/createsg", R"({"name":"g","type":7})", R"({"error":"bad input"})", "there is no kind of group 7"},
      {"/api/v1/createsg", R"({"name":"g2","type":0,"sources":["ghost"]})", R"({"notfound":true})",
       "a member of the group is no source the server knows"},
      // Dashboards and graphs.
      {"/api/v1/createdash", R"({"name":"my dash"})", R"({"error":"bad input"})",
       R"(the name does not follow the rule: 1 to 255 letters a-z and A-Z, digits, "_", "." and "-")"},
      {"/api/v1/deletegraph", R"({"id":0})", R"({"error":"bad input"})", "no graph is named"},
      // Input that is not the record a call takes: no word of the decoder.
      {"/api/v1/updatepd", R"({"servicekey":271828182})", R"({"error":"bad json"})",
       "the request is not JSON of the record this call takes"},
  };
  for (const auto& c : cases) {
    const Refused got = answer(post(c.path, c.body));
    EXPECT_EQ(got.body, c.reply) << c.path << " " << c.body;
    EXPECT_EQ(got.reason, c.reason) << c.path << " " << c.body;
    for (const char* secret : kSecrets) {
      EXPECT_EQ(got.reason.find(secret), std::string::npos) << secret << " in " << got.reason;
    }
  }
  // Nor is any secret in a log line of these requests.
  for (const char* secret : kSecrets) {
    EXPECT_EQ(log().find(secret), std::string::npos) << secret << "\n" << log();
  }

  // Reads: a missing "data" and a datapoints query without its parameters.
  const Refused noData = answer(get("/api/v1/getsrcmetrics"));
  EXPECT_EQ(noData.body, R"({"error":"bad params"})");
  EXPECT_EQ(noData.reason, "the request has no \"data\" parameter");
  const Refused noSource = answer(getData("/api/v1/getsrcmetrics", R"({"source":""})"));
  EXPECT_EQ(noSource.body, R"({"error":"bad input"})");
  EXPECT_EQ(noSource.reason, "no source is named");
  const Refused query = answer(get("/api/v1/datapoints?to=1"));
  EXPECT_EQ(query.body, R"({"error":"bad query params"})");
  EXPECT_EQ(query.reason, "param from not found");

  // What is taken says nothing.
  const Reply ok =
      post("/api/v1/createservice", R"({"name":"r9","type":4,"config":"{\"address\":\"127.0.0.1:6379\"}"})");
  EXPECT_EQ(api(ok), "{}");
  EXPECT_EQ(ok.headers.count("x-korvane-reason"), 0u);
}

}  // namespace
