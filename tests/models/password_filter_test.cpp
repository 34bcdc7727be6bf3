// The password filter applied to what is sent to the browser.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "models/password_filter.h"
#include "util/json.h"

namespace {

models::Service service(std::uint64_t type, const std::string& config) {
  return {.Name = "svc", .Type = type, .Config = config, .LastFetchTS = 5, .LastFetchLog = "log"};
}

TEST(FilterPasswords, ServicesByType) {
  struct Case {
    std::uint64_t type;
    std::string config, want;
  } cases[] = {
      {0, R"({"address":"h:3306","user":"u","pass":"secret"})", R"({"address":"h:3306","user":"u","pass":"****"})"},
      {0, R"({"address":"h"})", R"({"address":"h","user":"","pass":"****"})"},
      {0, R"({"PASS":"x","Address":"h","junk":1})", R"({"address":"h","user":"","pass":"****"})"},
      {3, R"({"address":"h","pass":"p","ssl":true})", R"({"address":"h","user":"","pass":"****","ssl":true,"database":""})"},
      {4, R"({"address":"h","pass":"p"})", R"({"address":"h","pass":"****"})"},
      {4, R"({"address":"h"})", R"({"address":"h","pass":"****"})"},
      {5, R"({"address":"h","user":"u","pass":""})", R"({"address":"h","user":"u","pass":"****"})"},
      {6, R"({"address":"h","pass":"p"})", R"({"address":"h","https":false,"user":"","pass":"****"})"},
      {7, R"({"address":"h","index":"i","pass":"p"})", R"({"address":"h","index":"i","https":false,"user":"","pass":"****"})"},
      {8, R"({"address":"h","node":"n"})", R"({"address":"h","node":"n","https":false,"user":"","pass":"****"})"},
      // Types without a password, or whose URL holds none, come back byte for byte.
      {1, R"({"address":"h",  "pass":"x"})", R"({"address":"h",  "pass":"x"})"},
      {2, R"({"url":"http://h/","method":"GET", "extra":1})", R"({"url":"http://h/","method":"GET", "extra":1})"},
      {9, R"({"url":"unix:///var/run/docker.sock"})", R"({"url":"unix:///var/run/docker.sock"})"},
      {10, R"({"url":"http://user@h/status"})", R"({"url":"http://user@h/status"})"},
      {11, R"({"url":"http://h/;csv" })", R"({"url":"http://h/;csv" })"},
      {1, R"({"address":"h"})", R"({"address":"h"})"},
      // A URL's user-info password is masked too.
      {11, R"({"url":"http://admin:s3cret@h:8080/;csv"})", R"({"url":"http://admin:****@h:8080/;csv"})"},
      {10, R"({"url":"https://u:p%40ss@h/status?full"})", R"({"url":"https://u:****@h/status?full"})"},
      {9, R"({"url":"https://u:@docker:2376"})", R"({"url":"https://u:****@docker:2376"})"},
      {2, R"({"url":"http://u:p@h/x","method":"GET","header":null,"body":""})",
       R"({"url":"http://u:****@h/x","method":"GET","header":null,"body":""})"},
      {2, R"({"url":"http://u:p@h/x","method":"GET","header":[],"body":""})",
       R"({"url":"http://u:****@h/x","method":"GET","header":[],"body":""})"},
      // Credential-bearing headers of an HTTP URL check are masked; others stay.
      {2,
       R"({"url":"http://h/","method":"GET","header":[{"key":"Authorization","value":"Basic eDp5"},)"
       R"({"key":"X-Api-KEY","value":"k1"},{"key":"cookie","value":"sid=1"},{"key":"X-Auth-Token","value":"t"},)"
       R"({"key":"Proxy-Authorization","value":"p"},{"key":"Accept","value":"text/plain"}],"body":""})",
       R"({"url":"http://h/","method":"GET","header":[{"key":"Authorization","value":"****"},)"
       R"({"key":"X-Api-KEY","value":"****"},{"key":"cookie","value":"****"},{"key":"X-Auth-Token","value":"****"},)"
       R"({"key":"Proxy-Authorization","value":"****"},{"key":"Accept","value":"text/plain"}],"body":""})"},
      // Query values of a monitor's URL are masked; keys and bare words stay.
      {2, R"({"url":"http://u:secret@host/url?token=S","method":"GET","header":null,"body":""})",
       R"({"url":"http://u:****@host/url?token=****","method":"GET","header":null,"body":""})"},
      {2, R"({"url":"http://host/url?a=1&b=&c;d=x%20y#frag=z","method":"GET","header":null,"body":""})",
       R"({"url":"http://host/url?a=****\u0026b=\u0026c;d=****#frag=z","method":"GET","header":null,"body":""})"},
      {10, R"({"url":"http://h/status?full"})", R"({"url":"http://h/status?full"})"},
      {11, R"({"url":"http://h/haproxy?stats;csv&auth=A1"})", R"({"url":"http://h/haproxy?stats;csv\u0026auth=****"})"},
      {9, R"({"url":"https://docker:2376/?key=K"})", R"({"url":"https://docker:2376/?key=****"})"},
      // Settings that do not decode by their type, or of no known type, are
      // masked whole: nothing tells which of them is a secret.
      {0, R"(not json "pass":"secret")", "****"},
      {0, R"({"pass":5})", "****"},
      {2, R"({"url":5,"token":"secret"})", "****"},
      {1, R"({"address":["h"],"pass":"x"})", "****"},
      {12, R"({"pass":"x"})", "****"},
  };
  for (const Case& c : cases) {
    models::Service in = service(c.type, c.config);
    models::Service out = models::FilterPasswords(in);
    EXPECT_EQ(out.Config, c.want) << c.type << " " << c.config;
    EXPECT_EQ(in.Config, c.config);  // the argument is not changed
    EXPECT_EQ(out.Name, "svc");
    EXPECT_EQ(out.Type, c.type);
    EXPECT_EQ(out.LastFetchTS, 5u);
    EXPECT_EQ(out.LastFetchLog, "log");
  }
}

TEST(FilterPasswords, Records) {
  models::SourceGroupAws aws;
  aws.Name = "g";
  aws.Type = 3;
  aws.AccessKeyId = "AK";
  aws.Region = 4;
  aws.Tags = {{"env", "prod"}};
  models::SourceGroupAws out = models::FilterPasswords(aws);
  EXPECT_EQ(out.SecretAccessKey, "****");
  EXPECT_EQ(out.AccessKeyId, "AK");
  EXPECT_EQ(out.Region, 4u);
  EXPECT_EQ(out.Tags, aws.Tags);
  EXPECT_EQ(aws.SecretAccessKey, "");

  EXPECT_EQ(models::FilterPasswords(models::ServiceConfig_MySQL{"h", "u", "p"}).Password, "****");
  EXPECT_EQ(models::FilterPasswords(models::ServiceConfig_Redis{"h", ""}).Password, "****");
  EXPECT_EQ(models::FilterPasswords(models::ServiceConfig_ElasticSearch{.Password = "p"}).Password, "****");
  EXPECT_EQ(models::FilterPasswords(models::ServiceConfig_HAProxy{"http://a:b@h/"}).URL, "http://a:****@h/");
  models::MailConfigStatic mail;
  mail.Username = "u";
  mail.Password = "smtp";
  EXPECT_EQ(models::FilterPasswords(mail).Password, "****");
  EXPECT_EQ(models::FilterPasswords(mail).Username, "u");

  // Other types, and lists of any type, come back unchanged.
  models::SourceGroupList list;
  list.Sources = {"a"};
  EXPECT_EQ(models::FilterPasswords(list), list);
  std::vector<models::Service> services = {service(0, R"({"pass":"x"})")};
  EXPECT_EQ(models::FilterPasswords(services), services);
  EXPECT_EQ(models::FilterPasswords(std::string("pass")), "pass");
}

}  // namespace
