// Checks of the REST request records.
#include <string>

#include <gtest/gtest.h>

#include "models/rest_requests.h"
#include "util/json.h"

namespace {

// Decodes the JSON text into a default-constructed T, fails the test if decoding reports an error,
// and returns what IsValid() gives: the empty string for a valid request, otherwise the words of
// the problem it found.
template <class T>
std::string check(const std::string& json) {
  T req;
  util::Error e = util::json::Decode(json, &req);
  EXPECT_FALSE(e) << json;
  return req.IsValid();
}

// Concatenates n copies of s; n of zero or less gives the empty string.
std::string repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; i++) out += s;
  return out;
}

// Cases for creating a source group. A "list" group needs a non-empty "sources" array with no
// empty entry, though an entry's characters are not checked ("not a name!" passes). The type must
// match exactly in lower case, and the name is checked before the type (an empty name with type
// "nope" reports the name). "shellrx" needs a regex, and an empty regex on a "list" group is
// ignored. An "aws" group needs accessKeyId, secretAccessKey and region, in that order, with a
// lower-case known region, and each tag needs a key.
TEST(RestChecks, SourceGroupCreate) {
  struct Case {
    const char* json;
    const char* want;
  } cases[] = {
      {R"({"name":"g","type":"list","sources":["web1"]})", ""},
      {R"({"name":"g","type":"list","sources":["web1",""]})", "invalid source"},
      {R"({"name":"g","type":"list","sources":["not a name!"]})", ""},
      {R"({"name":"g","type":"list"})", "sources must be specified"},
      {R"({"name":"g","type":"list","sources":[]})", "sources must be specified"},
      {R"({"name":"g","type":"LIST","sources":["a"]})", "invalid type"},
      {R"({"name":"g","type":"","sources":["a"]})", "invalid type"},
      {R"({"name":"g g","type":"list","sources":["a"]})", "invalid name"},
      {R"({"name":"","type":"nope"})", "invalid name"},
      {R"({"name":"g","type":"shellrx"})", "regex must be specified"},
      {R"({"name":"g","type":"posixrx","regex":"^a"})", ""},
      {R"({"name":"g","type":"list","sources":["a"],"regex":""})", ""},
      {R"({"name":"g","type":"aws","accessKeyId":"a","secretAccessKey":"s","region":"us-east-1"})", ""},
      {R"({"name":"g","type":"aws","secretAccessKey":"s","region":"us-east-1"})", "accessKeyId must be specified"},
      {R"({"name":"g","type":"aws","accessKeyId":"a","region":"us-east-1"})", "secretAccessKey must be specified"},
      {R"({"name":"g","type":"aws","accessKeyId":"a","secretAccessKey":"s"})", "region must be specified"},
      {R"({"name":"g","type":"aws","accessKeyId":"a","secretAccessKey":"s","region":"mars-1"})", "invalid region"},
      {R"({"name":"g","type":"aws","accessKeyId":"a","secretAccessKey":"s","region":"US-EAST-1"})", "invalid region"},
      {R"({"name":"g","type":"aws","accessKeyId":"a","secretAccessKey":"s","region":"eu-west-1",)"
       R"("tags":[{"key":"env","value":""},{"value":"x"}]})",
       "tag key must be specified"},
  };
  // The expected words are compared exactly, so any change to a message's wording must be made
  // here too.
  for (const Case& c : cases) EXPECT_EQ(check<models::RestSourceGroupCreate>(c.json), c.want) << c.json;
}

TEST(RestChecks, ServiceCreate) {
  struct Case {
    const char* json;
    const char* want;
  } cases[] = {
      {R"({"name":"s","type":"mysql","address":"h"})", ""},
      {R"({"name":"s","type":"mysql"})", "address must be specified"},
      {R"({"name":"s","type":"memcache"})", "address must be specified"},
      {R"({"name":"s","type":"memcached","address":"h"})", ""},
      {R"({"name":"s","type":"postgres"})", "address must be specified"},
      {R"({"name":"s","type":"postgresql","address":"h"})", ""},
      {R"({"name":"s","type":"redis"})", "address must be specified"},
      {R"({"name":"s","type":"mongodb"})", "address must be specified"},
      {R"({"name":"s","type":"elasticsearch","address":"h"})", ""},
      {R"({"name":"s","type":"elasticsearch-index"})", "address must be specified"},
      {R"({"name":"s","type":"elasticsearch-index","address":"h"})", "index must be specified"},
      {R"({"name":"s","type":"elasticsearch-index","address":"h","index":"i","node":"n"})", ""},
      {R"({"name":"s","type":"elasticsearch-node","address":"h"})", "node must be specified"},
      {R"({"name":"s","type":"elasticsearch-node","address":"h","node":"n"})", ""},
      {R"({"name":"s","type":"haproxy","url":"https://h/;csv"})", ""},
      {R"({"name":"s","type":"haproxy"})", "url must be specified"},
      {R"({"name":"s","type":"haproxy","url":"http://h:x/"})", "invalid URL"},
      {R"({"name":"s","type":"haproxy","url":"ftp://h/"})", "invalid scheme for URL"},
      {R"({"name":"s","type":"docker","url":"unix:///var/run/docker.sock"})", ""},
      {R"({"name":"s","type":"php-fpm","url":"unix:///var/run/docker.sock"})", "invalid scheme for URL"},
      {R"({"name":"s","type":"php-fpm","url":"HTTP://h/status"})", ""},
      {R"({"name":"s","type":"httpurl","url":"http://h","method":"GET"})", ""},
      {R"({"name":"s","type":"httpurl","method":"GET"})", "url must be specified"},
      {R"({"name":"s","type":"httpurl","url":"http://h"})", "method must be specified"},
      {R"({"name":"s","type":"httpurl","url":"http://h","method":"get"})", "invalid method"},
      {R"({"name":"s","type":"httpurl","url":"http://h","method":"POST","header":[{"key":"A"},{"value":"v"}]})",
       "invalid key in header"},
      {R"({"name":"s","type":"MySQL","address":"h"})", "invalid type"},
      {R"({"name":"s"})", "invalid type"},
      {R"({"name":"","type":"mysql","address":"h"})", "invalid name"},
  };
  for (const Case& c : cases) EXPECT_EQ(check<models::RestServiceCreate>(c.json), c.want) << c.json;
  // The codes match the numbering of the service-kind table (memcached 1, HAProxy 11); the lookup
  // is case-sensitive and gives -1 for a name it does not know.
  EXPECT_EQ(models::RestServiceTypeCode("memcached"), 1);
  EXPECT_EQ(models::RestServiceTypeCode("haproxy"), 11);
  EXPECT_EQ(models::RestServiceTypeCode("HAProxy"), -1);
}

// Reports need a source without spaces, an "at" time, and a metric without spaces or '<' of at
// most 128 characters counted as characters, not bytes: 128 copies of the two-byte UTF-8 "é" (256
// bytes) pass, 129 fail.
TEST(RestChecks, ReportAndDeletes) {
  struct Case {
    std::string json, want;
  } reports[] = {
      {R"({"source":"web1","metric":"app.latency:eu","at":1500000000,"value":1.5})", ""},
      {R"({"source":"web1","metric":"app.latency","value":1})", "at must be specified"},
      {R"({"source":"web1","metric":"app latency","at":1})", "invalid metric"},
      {R"({"source":"web1","metric":"a<b","at":1})", "invalid metric"},
      {R"({"source":"web1","metric":")" + std::string(129, 'm') + R"(","at":1})", "invalid metric"},
      // The metric's length is counted in characters: 128 two-byte ones pass.
      {R"({"source":"web1","metric":")" + std::string(128, 'm') + R"(","at":1})", ""},
      {R"({"source":"web1","metric":")" + repeat("\xC3\xA9", 128) + R"(","at":1})", ""},
      {R"({"source":"web1","metric":")" + repeat("\xC3\xA9", 129) + R"(","at":1})", "invalid metric"},
      {R"({"source":"web 1","metric":"m","at":1})", "invalid source"},
      {R"({"metric":"m","at":1})", "invalid source"},
  };
  for (const Case& c : reports) EXPECT_EQ(check<models::RestReport>(c.json), c.want) << c.json;

  // An empty name is refused the same way as a missing one.
  EXPECT_EQ(check<models::RestSourceGroupDelete>(R"({"name":"g"})"), "");
  EXPECT_EQ(check<models::RestSourceGroupDelete>(R"({})"), "name must be specified");
  EXPECT_EQ(check<models::RestServiceDelete>(R"({"name":""})"), "name must be specified");
  // The key "NAME" is taken as "name", so decoding matches keys regardless of case.
  EXPECT_EQ(check<models::RestServerDelete>(R"({"NAME":"w"})"), "");
  EXPECT_EQ(check<models::RestServerDelete>(R"({})"), "name must be specified");
  // Deleting a metric only needs a source and a metric to be present; spaces that a report would
  // refuse pass here.
  EXPECT_EQ(check<models::RestMetricDelete>(R"({"source":"s b","metric":"m x"})"), "");
  EXPECT_EQ(check<models::RestMetricDelete>(R"({"metric":"m"})"), "invalid source");
  EXPECT_EQ(check<models::RestMetricDelete>(R"({"source":"s"})"), "invalid metric");
}

}  // namespace
