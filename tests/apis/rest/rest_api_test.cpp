// The REST API against the real server: source groups of the four kinds,
// services of every type name, servers, reports, series deletes and the
// status, with their status codes and the two-blank indentation.
#include <gtest/gtest.h>

#include <map>

#include "../api_fixture.h"
#include "util/json_value.h"

namespace {

using namespace korvane_test;

// Fixture for the REST API. It adds helpers that put the /pubapi/v1/ prefix on a path and turn
// each reply into a (status, body) pair, so that a test can check both with a single EXPECT_EQ.
class RestApiTest : public ApiTest {
 protected:
  // The status and body of a REST reply, after checking its content type.
  std::pair<int, std::string> rest(const Reply& r) {
    // If there is no content-type header, the count check compares "" instead of calling at(),
    // which would throw std::out_of_range. A wrong or absent type is reported as a failure, with
    // the body attached, and the test goes on.
    EXPECT_EQ(r.headers.count("content-type") ? r.headers.at("content-type") : "", "application/json") << r.body;
    // The status and body are returned even when the content type is wrong, so the caller's own
    // comparison still runs and shows what came back.
    return {r.status, r.body};
  }
  // The path is relative to /pubapi/v1/. For example, "sourcegroup/create" is posted to
  // "/pubapi/v1/sourcegroup/create".
  std::pair<int, std::string> restPost(const std::string& path, const std::string& body) {
    return rest(post("/pubapi/v1/" + path, body));
  }
  // This is the GET counterpart of restPost, with the same prefix and the same content-type check.
  std::pair<int, std::string> restGet(const std::string& path) { return rest(get("/pubapi/v1/" + path)); }
};

// Builds the expected body of a one-member reply: a "message" member indented by two blanks, with
// no newline at the end. For example, msg(400, "not found") gives {400, "{\n  \"message\": \"not
// found\"\n}"}. The text is not escaped, so it must not hold quotes or backslashes.
std::pair<int, std::string> msg(int status, const std::string& text) {
  return {status, "{\n  \"message\": \"" + text + "\"\n}"};
}

// Covers create, list, update and delete of source groups of the list, shellrx, posixrx and aws
// types. The expected lists and stored rows depend on the cases running in table order.
TEST_F(RestApiTest, SourceGroups) {
  startApi();
  // Both sources must exist before the list groups are created. The names "ghost" and "nope" are
  // never reported, so they stay unknown.
  report("web1", "sys.cpu.user");
  report("web2", "sys.cpu.user");
  // Each entry pairs a request body with the exact expected status and body.
  struct {
    std::string body;
    std::pair<int, std::string> want;
  } creates[] = {
      {R"({"name":"lg","type":"list","sources":["web1","web2"]})", msg(200, "success")},
      {R"({"name":"sg","type":"shellrx","regex":"web*"})", msg(200, "success")},
      {R"({"name":"pg","type":"posixrx","regex":"^web"})", msg(200, "success")},
      {R"({"name":"ag","type":"aws","accessKeyId":"AK","secretAccessKey":"REST-SECRET","region":"us-east-1",)"
       R"("tags":[{"key":"role","value":""}]})",
       msg(200, "success")},
      {R"({"name":"ag2","type":"aws","accessKeyId":"AK","secretAccessKey":"S","region":"eu-central-1"})",
       msg(200, "success")},
      {R"({"name":"lg","type":"shellrx","regex":"x"})", msg(400, "sourcegroup already exists")},
      {R"({"name":"lx","type":"list","sources":["ghost","web1","nope"]})", msg(400, "one or more sources not found")},
      {R"({"name":"bad name","type":"list","sources":["a"]})", msg(400, "invalid name")},
      {R"({"name":"x","type":"other"})", msg(400, "invalid type")},
      {R"({"name":"x","type":"list"})", msg(400, "sources must be specified")},
      {R"({"name":"x","type":"list","sources":[""]})", msg(400, "invalid source")},
      {R"({"name":"x","type":"posixrx"})", msg(400, "regex must be specified")},
      {R"({"name":"x","type":"aws","secretAccessKey":"s","region":"us-east-1"})", msg(400, "accessKeyId must be specified")},
      {R"({"name":"x","type":"aws","accessKeyId":"a","region":"us-east-1"})", msg(400, "secretAccessKey must be specified")},
      {R"({"name":"x","type":"aws","accessKeyId":"a","secretAccessKey":"s"})", msg(400, "region must be specified")},
      {R"({"name":"x","type":"aws","accessKeyId":"a","secretAccessKey":"s","region":"mars-1"})", msg(400, "invalid region")},
      {R"({"name":"x","type":"aws","accessKeyId":"a","secretAccessKey":"s","region":"us-west-1","tags":[{"value":"v"}]})",
       msg(400, "tag key must be specified")},
      // No stored key behind the mask: a key that is there but stands for none.
      {R"({"name":"x","type":"aws","accessKeyId":"a","secretAccessKey":"****","region":"us-east-1"})",
       msg(400, "invalid secretAccessKey")},
      {R"({"NAME":"cs","Type":"shellrx","REGEX":"cs*","unknown":1})", msg(200, "success")},  // keys in any case
      {"{not json", msg(400, "bad json")},
      {"", msg(400, "bad json")},
  };
  // The cases run in order, and later expectations depend on it. The second "lg" is refused only
  // because the first one was stored. "cs" succeeds with mixed-case keys and an extra member, so
  // it shows up in the list below.
  for (const auto& c : creates) EXPECT_EQ(restPost("sourcegroup/create", c.body), c.want) << c.body;
  // The reasons are in the log: every unknown member, the mask.
  EXPECT_TRUE(hasLine("CreateSourceGroupList: sourcegroup [lx]: no source named [ghost], [nope]")) << log();
  // A "****" secret with no stored group behind it is refused, and the log line quotes the mask
  // rather than any key.
  EXPECT_TRUE(hasLine(R"(rest api: sourcegroup [x]: the secret access key "****" stands for no stored key)")) << log();
  // The unknown sources of "lx" must be reported by name, as checked above. They must not surface
  // as a database constraint error, whose message would carry this text.
  EXPECT_EQ(log().find("FOREIGN KEY"), std::string::npos) << log();
  // A POSIX pattern that does not compile is refused before it is stored;
  // the log says why.
  EXPECT_EQ(restPost("sourcegroup/create", R"({"name":"px","type":"posixrx","regex":"(a"})"),
            msg(400, "invalid regex"));
  // Only the start of the line is fixed; the reason after the colon is not checked. The test waits
  // for the line instead of checking it once.
  EXPECT_TRUE(waitForLog("rest api: sourcegroup [px]: the pattern does not compile: ")) << log();
  // A refused pattern leaves no row behind.
  EXPECT_EQ(sql("SELECT count(*) FROM sourcegroup WHERE name='px'"), "0");
  // The config JSON stores the region as a number rather than as the name sent in the request.
  EXPECT_NE(sql("SELECT config FROM sourcegroup WHERE name='ag'").find("\"region\":0"), std::string::npos);
  // A new AWS group is fetched at once (its EC2 endpoint is a closed loopback port here).
  auto fetched = [&](const char* name) {
    // Polls until the group's fetch time is no longer "0". The test uses that value as the sign
    // that the group has not been fetched yet.
    return WaitUntil([&] { return sql(std::string("SELECT fetchts FROM sourcegroup WHERE name='") + name + "'") != "0"; });
  };
  EXPECT_TRUE(fetched("ag"));

  auto [listStatus, list] = restGet("sourcegroup/list");
  EXPECT_EQ(listStatus, 200);
  // The secret access key given at create must never appear in a list reply.
  EXPECT_EQ(list.find("REST-SECRET"), std::string::npos);
  // Items come sorted by name. The secret key is left out, and "ag2", which was created without
  // tags, has no tags member. "cs" is listed under lower-case keys without the unknown member. The
  // refused "lx", "px" and "x" are absent.
  EXPECT_EQ(list,
            "{\n"
            "  \"sourcegroups\": [\n"
            "    {\n      \"name\": \"ag\",\n      \"type\": \"aws\",\n      \"accessKeyId\": \"AK\",\n"
            "      \"region\": \"us-east-1\",\n      \"tags\": [\n        {\n          \"key\": \"role\",\n"
            "          \"value\": \"\"\n        }\n      ]\n    },\n"
            "    {\n      \"name\": \"ag2\",\n      \"type\": \"aws\",\n      \"accessKeyId\": \"AK\",\n"
            "      \"region\": \"eu-central-1\"\n    },\n"
            "    {\n      \"name\": \"cs\",\n      \"type\": \"shellrx\",\n      \"regex\": \"cs*\"\n    },\n"
            "    {\n      \"name\": \"lg\",\n      \"type\": \"list\",\n      \"sources\": [\n        \"web1\",\n"
            "        \"web2\"\n      ]\n    },\n"
            "    {\n      \"name\": \"pg\",\n      \"type\": \"posixrx\",\n      \"regex\": \"^web\"\n    },\n"
            "    {\n      \"name\": \"sg\",\n      \"type\": \"shellrx\",\n      \"regex\": \"web*\"\n    }\n"
            "  ]\n"
            "}");

  // Updates that name an existing group, each with the reply it must get.
  struct {
    std::string body;
    std::pair<int, std::string> want;
  } updates[] = {
      {R"({"name":"lg","type":"shellrx","regex":"db*"})", msg(200, "success")},
      {R"({"name":"ag","type":"aws","accessKeyId":"AK2","secretAccessKey":"****","region":"sa-east-1"})",
       msg(200, "success")},
      {R"({"name":"ghost","type":"shellrx","regex":"x"})", msg(400, "not found")},
      {R"({"name":"web1","type":"shellrx","regex":"x"})", msg(400, "sourcegroup already exists")},
      {R"({"name":"pg","type":"posixrx","regex":"[z-a]"})", msg(400, "invalid regex")},
      {R"({"name":"pg","type":"list","sources":["ghost"]})", msg(400, "not found")},
      {R"({"name":"nogroup","type":"list","sources":["web1"]})", msg(400, "not found")},
      {R"({"name":"pg"})", msg(400, "invalid type")},
      {R"({"name":"lg","type":"aws","accessKeyId":"a","secretAccessKey":"****","region":"us-east-1"})",
       msg(400, "invalid secretAccessKey")},  // a shell pattern group stored
  };
  // Order matters here as well. "lg" becomes a shellrx group in the first case, so the last case
  // meets a shell-pattern group with nothing stored behind the mask.
  for (const auto& c : updates) EXPECT_EQ(restPost("sourcegroup/update", c.body), c.want) << c.body;
  // A list update with an unknown source logs each unknown name, just as create does.
  EXPECT_TRUE(hasLine("UpdateToSourceGroupList: sourcegroup [pg]: no source named [ghost]")) << log();
  // The update replaced the type code. For a shellrx group, the config column holds the bare
  // pattern, not JSON.
  EXPECT_EQ(sql("SELECT type || ' ' || config FROM sourcegroup WHERE name='lg'"), "1 db*");
  // None of the refused updates to "pg" (bad regex, unknown source, no type) changed its stored
  // pattern.
  EXPECT_EQ(sql("SELECT config FROM sourcegroup WHERE name='pg'"), "^web");
  // This waits for a fresh fetch after the update, as the inline note says.
  EXPECT_TRUE(fetched("ag"));  // the update clears the fetch time; the group is fetched again
  const std::string aws = sql("SELECT config FROM sourcegroup WHERE name='ag'");
  // "****" on update keeps the stored secret key from create, not the mask.
  EXPECT_NE(aws.find("\"REST-SECRET\""), std::string::npos) << aws;
  // The region changed to the one given in the update, which is stored as a different number.
  EXPECT_NE(aws.find("\"region\":8"), std::string::npos) << aws;

  // Deleting "lg" a second time gets "not found", and an object without a name is refused before
  // any lookup.
  EXPECT_EQ(restPost("sourcegroup/delete", R"({"name":"lg"})"), msg(200, "success"));
  EXPECT_EQ(restPost("sourcegroup/delete", R"({"name":"lg"})"), msg(400, "not found"));
  EXPECT_EQ(restPost("sourcegroup/delete", R"({})"), msg(400, "name must be specified"));

  // Dropping the tables forces the database error path. The list then answers 500 with its own
  // message rather than an empty list.
  sqlExec("DROP TABLE sourcegroup_source; DROP TABLE sourcegroup;");
  EXPECT_EQ(restGet("sourcegroup/list"), msg(500, "database error"));
}

// Creates one service for each accepted type name, including the aliases. It checks the stored
// config, the masked list, and the 400 and 500 replies of create, update and delete.
TEST_F(RestApiTest, ServicesOfEveryTypeName) {
  startApi();
  // The stored config keeps secrets and fills in defaults. The listed item drops "pass" and masks
  // URL passwords and header values with "****". An alias is listed under its main name, so
  // "memcache" is listed as "memcached" and "postgres" as "postgresql".
  struct {
    std::string create;
    std::string listed;  // the list item, compact
    std::string stored;  // the stored configuration
  } cases[] = {
      {R"({"name":"my","type":"mysql","address":"h:3306","user":"u","pass":"P1"})",
       R"({"name":"my","type":"mysql","address":"h:3306","user":"u"})", R"({"address":"h:3306","user":"u","pass":"P1"})"},
      {R"({"name":"mc1","type":"memcache","address":"h:11211"})", R"({"name":"mc1","type":"memcached","address":"h:11211"})",
       R"({"address":"h:11211"})"},
      {R"({"name":"mc2","type":"memcached","address":"h:11212"})", R"({"name":"mc2","type":"memcached","address":"h:11212"})",
       R"({"address":"h:11212"})"},
      {R"({"name":"web","type":"httpurl","url":"http://u:UP@h/","method":"GET","header":[{"key":"Authorization","value":"Basic X"}],"body":"b"})",
       R"({"name":"web","type":"httpurl","url":"http://u:****@h/","method":"GET","header":[{"key":"Authorization","value":"****"}],"body":"b"})",
       R"({"url":"http://u:UP@h/","method":"GET","header":[{"key":"Authorization","value":"Basic X"}],"body":"b"})"},
      {R"({"name":"pg1","type":"postgres","address":"h:1","user":"u","pass":"P2","ssl":true,"database":"d"})",
       R"({"name":"pg1","type":"postgresql","address":"h:1","user":"u","ssl":true,"database":"d"})",
       R"({"address":"h:1","user":"u","pass":"P2","ssl":true,"database":"d"})"},
      {R"({"name":"pg2","type":"postgresql","address":"h:1"})", R"({"name":"pg2","type":"postgresql","address":"h:1"})",
       R"({"address":"h:1","user":"","pass":"","ssl":false,"database":""})"},
      {R"({"name":"rd","type":"redis","address":"h:6379","pass":"IGNORED"})", R"({"name":"rd","type":"redis","address":"h:6379"})",
       R"({"address":"h:6379","pass":""})"},
      {R"({"name":"mg","type":"mongodb","address":"h:1","user":"u","pass":"P3"})", R"({"name":"mg","type":"mongodb","address":"h:1","user":"u"})",
       R"({"address":"h:1","user":"u","pass":"P3"})"},
      {R"({"name":"es","type":"elasticsearch","address":"h:1","https":true,"index":"dropped"})",
       R"({"name":"es","type":"elasticsearch","address":"h:1","https":true})", R"({"address":"h:1","https":true,"user":"","pass":""})"},
      {R"({"name":"esi","type":"elasticsearch-index","address":"h:1","index":"i","user":"u","pass":"P4"})",
       R"({"name":"esi","type":"elasticsearch-index","address":"h:1","user":"u","index":"i"})",
       R"({"address":"h:1","index":"i","https":false,"user":"u","pass":"P4"})"},
      {R"({"name":"esn","type":"elasticsearch-node","address":"h:1","node":"n"})",
       R"({"name":"esn","type":"elasticsearch-node","address":"h:1","node":"n"})", R"({"address":"h:1","node":"n","https":false,"user":"","pass":""})"},
      {R"({"name":"dk","type":"docker","url":"unix:///var/run/docker.sock"})", R"({"name":"dk","type":"docker","url":"unix:///var/run/docker.sock"})",
       R"({"url":"unix:///var/run/docker.sock"})"},
      {R"({"name":"fpm","type":"php-fpm","url":"http://h/status"})", R"({"name":"fpm","type":"php-fpm","url":"http://h/status"})",
       R"({"url":"http://h/status"})"},
      {R"({"name":"hap","type":"haproxy","url":"http://a:HP@h/;csv"})", R"({"name":"hap","type":"haproxy","url":"http://a:****@h/;csv"})",
       R"({"url":"http://a:HP@h/;csv"})"},
  };
  // Every create has to succeed before the stored and listed forms are compared.
  for (const auto& c : cases) EXPECT_EQ(restPost("service/create", c.create), msg(200, "success")) << c.create;
  // The type is stored as a number, and one service's value is pinned here.
  EXPECT_EQ(sql("SELECT type FROM service WHERE name='hap'"), "11");
  for (const auto& c : cases) {
    // This relies on every create body starting with {"name":", which is nine characters long. For
    // "{\"name\":\"my\",...", the name starts at 9 and the next quote is at 11, so substr(9, 2)
    // gives "my".
    const std::string name = c.create.substr(9, c.create.find('"', 9) - 9);
    // The comparison is of exact text, so member order and the filled-in defaults count. Members
    // not kept by a type, such as redis "pass" and elasticsearch "index", are absent or emptied.
    EXPECT_EQ(sql("SELECT config FROM service WHERE name='" + name + "'"), c.stored) << name;
  }
  auto [status, list] = restGet("service/list");
  EXPECT_EQ(status, 200);
  // None of the secrets may leak into the list, whether masked or dropped. That includes the redis
  // password, which was never stored.
  for (const char* secret : {"P1", "P2", "P3", "P4", "UP@", "Basic X", "HP@", "IGNORED"}) {
    EXPECT_EQ(list.find(secret), std::string::npos) << secret;
  }
  // Passwords are dropped from the list entirely, not masked.
  EXPECT_EQ(list.find("\"pass\""), std::string::npos);
  // rfind(..., 0) == 0 is a prefix test. It pins the two-blank layout and name order, in which
  // "dk" sorts first.
  EXPECT_EQ(list.rfind("{\n  \"services\": [\n    {\n      \"name\": \"dk\",\n      \"type\": \"docker\",", 0), 0u)
      << list;
  util::json::Value doc;
  // A false result from Parse means the reply is valid JSON.
  ASSERT_FALSE(util::json::Parse(list, &doc));
  std::map<std::string, std::string> listed;
  // Each listed service is keyed by name in compact form, so the check below ignores indentation.
  for (const auto& item : doc["services"]) listed[item["name"].get<std::string>()] = item.dump();
  for (const auto& c : cases) {
    util::json::Value want;
    ASSERT_FALSE(util::json::Parse(c.listed, &want));
    // The expected item goes through the same Parse and dump, so only content and member order can
    // differ.
    EXPECT_EQ(listed[want["name"].get<std::string>()], want.dump()) << c.create;
  }

  // Create, update and delete cases after the services above exist. They run in order against the
  // same database.
  struct {
    std::string path, body;
    std::pair<int, std::string> want;
  } more[] = {
      {"service/create", R"({"name":"my","type":"mysql","address":"h:1"})", msg(400, "service already exists")},
      // An address its monitor cannot poll.
      {"service/create", R"({"name":"x","type":"redis","address":"h"})", msg(400, "invalid address")},
      {"service/create", R"({"name":"rl","type":"redis","address":":6379"})", msg(200, "success")},
      {"service/create", R"({"name":"pgd","type":"postgres","address":"db1:"})", msg(200, "success")},
      {"service/create", R"({"name":"x y","type":"mysql","address":"h"})", msg(400, "invalid name")},
      {"service/create", R"({"name":"x","type":"oracle","address":"h"})", msg(400, "invalid type")},
      {"service/create", R"({"name":"x","type":"redis"})", msg(400, "address must be specified")},
      {"service/create", R"({"name":"x","type":"elasticsearch-index","address":"h"})", msg(400, "index must be specified")},
      {"service/create", R"({"name":"x","type":"elasticsearch-node","address":"h"})", msg(400, "node must be specified")},
      {"service/create", R"({"name":"x","type":"haproxy"})", msg(400, "url must be specified")},
      {"service/create", R"({"name":"x","type":"haproxy","url":"http://h:port/"})", msg(400, "invalid URL")},
      {"service/create", R"({"name":"x","type":"php-fpm","url":"unix:///s"})", msg(400, "invalid scheme for URL")},
      {"service/create", R"({"name":"x","type":"httpurl","url":"http://h/"})", msg(400, "method must be specified")},
      {"service/create", R"({"name":"x","type":"httpurl","url":"http://h/","method":"GOT"})", msg(400, "invalid method")},
      {"service/create", R"({"name":"x","type":"httpurl","url":"http://h/","method":"GET","header":[{"value":"v"}]})",
       msg(400, "invalid key in header")},
      {"service/update", R"({"name":"my","type":"mysql","address":"h:3306","user":"u2","pass":"****"})", msg(200, "success")},
      {"service/update", R"({"name":"ghost","type":"mysql","address":"h:1"})", msg(400, "not found")},
      {"service/update", R"({"name":"my","type":"mysql","address":"h"})", msg(400, "invalid address")},
      {"service/update", R"({"name":"my","type":"nope","address":"h"})", msg(400, "invalid type")},
      {"service/delete", R"({"name":"mc1"})", msg(200, "success")},
      {"service/delete", R"({"name":"mc1"})", msg(400, "not found")},
      {"service/delete", R"({"name":""})", msg(400, "name must be specified")},
      {"service/delete", "[", msg(400, "bad json")},
  };
  // The "my" update with "****" comes before the address checks. "mc1" is deleted once and then
  // found missing.
  for (const auto& c : more) EXPECT_EQ(restPost(c.path, c.body), c.want) << c.path << " " << c.body;
  // "****" kept the stored password "P1" while the user changed to "u2".
  EXPECT_EQ(sql("SELECT config FROM service WHERE name='my'"), R"({"address":"h:3306","user":"u2","pass":"P1"})");
  // The stored password never follows the service to another address, and
  // the mask is not stored in its place.
  EXPECT_EQ(restPost("service/update", R"({"name":"my","type":"mysql","address":"evil:3306","user":"u2","pass":"****"})"),
            msg(400, "bad input"));
  // Moving "my" to another address with "****" is refused. The log says the mask stands for no
  // secret at the new address.
  EXPECT_TRUE(hasLine(R"(rest api: update service [my]: a "****" stands for no secret stored for its address)")) << log();
  // Both create and update log why an address without a port is refused.
  EXPECT_TRUE(hasLine(R"(rest api: create service [x]: the address "h" is not host:port)")) << log();
  EXPECT_TRUE(hasLine(R"(rest api: update service [my]: the address "h" is not host:port)")) << log();
  // The refused update left the config exactly as the last successful update stored it.
  EXPECT_EQ(sql("SELECT config FROM service WHERE name='my'"), R"({"address":"h:3306","user":"u2","pass":"P1"})");

  // Once one stored config no longer parses, the whole list fails with "internal error", which is
  // distinct from the database error below.
  sqlExec("UPDATE service SET config='{broken' WHERE name='rd'");
  EXPECT_EQ(restGet("service/list"), msg(500, "internal error"));
  // The log line for the failed list begins with this prefix; the rest of it is not checked.
  EXPECT_TRUE(waitForLog("rest api: list services: "));
  // Without the table, both reading (list) and writing (create) answer 500 "database error".
  sqlExec("DROP TABLE service");
  EXPECT_EQ(restGet("service/list"), msg(500, "database error"));
  EXPECT_EQ(restPost("service/create", R"({"name":"z","type":"redis","address":"h:1"})"), msg(500, "database error"));
}

// "... must be specified" says a field is missing; a field that is there but
// refused is "invalid ...", the status stays 400.
TEST_F(RestApiTest, AFieldThatIsThereButWrongIsInvalidNotMissing) {
  // A field that is absent gets "... must be specified", while a field that is present but refused
  // gets "invalid ...". Both are 400, and none of them changes stored data.
  startApi();
  // This stored service and group are the targets of the update cases. Both are checked unchanged
  // at the end.
  ASSERT_EQ(restPost("service/create", R"({"name":"my","type":"mysql","address":"h:3306","pass":"P"})"),
            msg(200, "success"));
  // "pg" is later sent an aws update with "****", which must find no stored key, since "pg" is a
  // posixrx group.
  ASSERT_EQ(restPost("sourcegroup/create", R"({"name":"pg","type":"posixrx","regex":"^web"})"), msg(200, "success"));
  struct {
    std::string path, body;
    std::pair<int, std::string> want;
  } cases[] = {
      // address
      {"service/create", R"({"name":"x","type":"mysql"})", msg(400, "address must be specified")},
      {"service/create", R"({"name":"x","type":"mysql","address":"h"})", msg(400, "invalid address")},
      {"service/create", R"({"name":"x","type":"memcached","address":"h:1:2"})", msg(400, "invalid address")},
      {"service/update", R"({"name":"my","type":"mysql"})", msg(400, "address must be specified")},
      {"service/update", R"({"name":"my","type":"mysql","address":"db1"})", msg(400, "invalid address")},
      // regex
      {"sourcegroup/create", R"({"name":"x","type":"posixrx"})", msg(400, "regex must be specified")},
      {"sourcegroup/create", R"({"name":"x","type":"posixrx","regex":"("})", msg(400, "invalid regex")},
      {"sourcegroup/update", R"({"name":"pg","type":"posixrx","regex":""})", msg(400, "regex must be specified")},
      {"sourcegroup/update", R"({"name":"pg","type":"posixrx","regex":"a{2,1}"})", msg(400, "invalid regex")},
      // secretAccessKey: "****" stands for a stored key, and here there is none
      {"sourcegroup/create", R"({"name":"x","type":"aws","accessKeyId":"a","region":"us-east-1"})",
       msg(400, "secretAccessKey must be specified")},
      {"sourcegroup/create", R"({"name":"x","type":"aws","accessKeyId":"a","secretAccessKey":"****","region":"us-east-1"})",
       msg(400, "invalid secretAccessKey")},
      {"sourcegroup/update", R"({"name":"pg","type":"aws","accessKeyId":"a","secretAccessKey":"****","region":"us-east-1"})",
       msg(400, "invalid secretAccessKey")},
  };
  // Each case is independent, because every one of them is refused.
  for (const auto& c : cases) EXPECT_EQ(restPost(c.path, c.body), c.want) << c.path << " " << c.body;
  // None of the refused updates touched "my"; its user is still the empty default from create.
  EXPECT_EQ(sql("SELECT config FROM service WHERE name='my'"), R"({"address":"h:3306","user":"","pass":"P"})");
  // "pg" kept its type code and pattern after an empty regex, a bad regex, and an aws type with
  // only the mask.
  EXPECT_EQ(sql("SELECT type || ' ' || config FROM sourcegroup WHERE name='pg'"), "2 ^web");
  // No refused create left a row named "x".
  EXPECT_EQ(sql("SELECT count(*) FROM sourcegroup WHERE name='x'"), "0");
}

// Covers the status reply, metric reports, the server list, and metric and server deletes,
// including their database-error replies.
TEST_F(RestApiTest, ServersReportsSeriesAndStatus) {
  startApi();
  // With nothing to report, both status members are empty arrays, not null.
  EXPECT_EQ(restGet("status"), std::make_pair(200, std::string("{\n  \"down\": [],\n  \"breach\": []\n}")));
  // A REST report is queued, so the reply says "enqueued" rather than "success".
  EXPECT_EQ(restPost("report", R"({"source":"app1","metric":"jobs.done","at":1700000100,"value":2.5})"),
            msg(200, "enqueued"));
  report("app1", "jobs.failed", 1700000200, 1);
  // The source row records the later of the two reported times in "last".
  EXPECT_EQ(sql("SELECT custom || ' ' || last FROM source WHERE name='app1'"), "1 1700000200");
  // Refused reports. An "at" of 0 counts as absent, while a negative "at" fails as "bad json".
  struct {
    std::string body;
    std::pair<int, std::string> want;
  } reports[] = {
      {R"({"source":"app 1","metric":"m","at":1})", msg(400, "invalid source")},
      {R"({"source":"app1","metric":"a b","at":1})", msg(400, "invalid metric")},
      {R"({"source":"app1","metric":"<m>","at":1})", msg(400, "invalid metric")},
      {R"({"source":"app1","metric":"m","at":0})", msg(400, "at must be specified")},
      {R"({"source":"app1","metric":"m","at":-5})", msg(400, "bad json")},
  };
  // None of these changes the source row checked above.
  for (const auto& c : reports) EXPECT_EQ(restPost("report", c.body), c.want) << c.body;

  auto [status, servers] = restGet("server/list");
  EXPECT_EQ(status, 200);
  // One server is listed, with the time of its latest report.
  EXPECT_EQ(servers,
            "{\n  \"servers\": [\n    {\n      \"name\": \"app1\",\n      \"last\": 1700000200\n    }\n  ]\n}");

  // Delete cases in order: the metric delete comes before the server delete, and each is repeated
  // to reach "not found".
  struct {
    std::string path, body;
    std::pair<int, std::string> want;
  } deletes[] = {
      {"metric/delete", R"({"source":"app1","metric":"jobs.done"})", msg(200, "enqueued")},
      {"metric/delete", R"({"source":"app1","metric":"jobs.done"})", msg(400, "not found")},
      {"metric/delete", R"({"metric":"m"})", msg(400, "invalid source")},
      {"metric/delete", R"({"source":"app1"})", msg(400, "invalid metric")},
      {"server/delete", R"({"name":"app1"})", msg(200, "enqueued")},
      {"server/delete", R"({"name":"app1"})", msg(400, "not found")},
      {"server/delete", R"({})", msg(400, "name must be specified")},
  };
  // An absent source or metric is reported as invalid rather than missing.
  for (const auto& c : deletes) EXPECT_EQ(restPost(c.path, c.body), c.want) << c.path << " " << c.body;
  // After the server delete, no series of "app1" is left.
  EXPECT_EQ(sql("SELECT count(*) FROM series WHERE source='app1'"), "0");
  // An empty server list is serialized as null rather than [], unlike the status arrays above.
  EXPECT_EQ(restGet("server/list"), std::make_pair(200, std::string("{\n  \"servers\": null\n}")));
  // With both tables gone, listing servers and deleting a metric each answer 500 "database error".
  sqlExec("DROP TABLE series; DROP TABLE source;");
  EXPECT_EQ(restGet("server/list"), msg(500, "database error"));
  EXPECT_EQ(restPost("metric/delete", R"({"source":"a","metric":"m"})"), msg(500, "database error"));
}

// With the API switched off in the config, the REST paths are not served at all.
TEST_F(RestApiTest, SwitchedOffAnswers404) {
  // The config has to be written before start(). start() is used here instead of startApi().
  writeConfig("api.enable = 0\n");
  start();
  // The server logs that the API is off.
  EXPECT_TRUE(hasLine("api: disabled"));
  // GET paths answer 404.
  for (const char* path : {"/pubapi/v1/status", "/pubapi/v1/server/list"}) EXPECT_EQ(get(path).status, 404) << path;
  // A POST to a REST path answers 404 as well, even with a body that would otherwise parse.
  EXPECT_EQ(post("/pubapi/v1/report", "{}").status, 404);
}

}  // namespace
