// Round trips of every shared record: odd-case keys in, canonical keys out.
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "models/agent_reports.h"
#include "models/alert_snapshot.h"
#include "models/dashboards.h"
#include "models/notify.h"
#include "models/rest_requests.h"
#include "models/services.h"
#include "models/sources.h"
#include "util/json.h"

namespace {

// Decodes in into a T, encodes it again and compares with want.
template <class T>
void expectRoundTrip(const std::string& in, const std::string& want) {
  T rec;
  util::Error e = util::json::Decode(in, &rec);
  ASSERT_FALSE(e) << in << ": " << e.Message();
  std::string out;
  ASSERT_FALSE(util::json::Encode(rec, &out)) << in;
  EXPECT_EQ(out, want) << "from " << in;
  // The canonical form reads back to the same text.
  T again;
  ASSERT_FALSE(util::json::Decode(out, &again));
  EXPECT_EQ(util::json::ToJson(again), want);
}

TEST(RecordsJson, SourcesAndGroups) {
  expectRoundTrip<models::Source>(
      R"({"NAME":"web1","Type":1,"LAST":1500000000,"InstanceID":"i-1","DashID":4,"Custom":true,"extra":1})",
      R"({"name":"web1","type":1,"last":1500000000,"instanceid":"i-1","dashid":4,"custom":true})");
  expectRoundTrip<models::Source>("{}", R"({"name":"","type":0,"last":0,"instanceid":"","dashid":0,"custom":false})");
  expectRoundTrip<models::SourceGroup>(R"({"Name":"g","TYPE":1})", R"({"name":"g","type":1})");
  expectRoundTrip<models::SourceGroup>(R"({"name":"g","type":3,"LastFetchTS":9,"LastFetchLog":"ERROR: x"})",
                                       R"({"name":"g","type":3,"lastfetchts":9,"lastfetchlog":"ERROR: x"})");
  expectRoundTrip<models::SourceGroupList>(R"({"Sources":["a","b"],"name":"l","type":0})",
                                           R"({"name":"l","type":0,"sources":["a","b"]})");
  expectRoundTrip<models::SourceGroupList>(R"({"name":"l"})", R"({"name":"l","type":0,"sources":null})");
  expectRoundTrip<models::SourceGroupShellRx>(R"({"name":"s","type":1,"REGEX":"web*"})",
                                              R"({"name":"s","type":1,"regex":"web*"})");
  expectRoundTrip<models::SourceGroupPosixRx>(R"({"name":"p","type":2,"Regex":"^w<b>$"})",
                                              R"({"name":"p","type":2,"regex":"^w\u003cb\u003e$"})");
  expectRoundTrip<models::SourceGroupAws>(
      R"({"name":"a","type":3,"lastfetchts":5,"ACCESSKEYID":"AK","secretaccesskey":"SK","Region":9,)"
      R"("Tags":[{"Key":"env","VALUE":"prod"},{"key":"team"}]})",
      R"({"name":"a","type":3,"lastfetchts":5,"accessKeyId":"AK","secretAccessKey":"SK","region":9,)"
      R"("tags":[{"key":"env","value":"prod"},{"key":"team","value":""}]})");
  expectRoundTrip<models::AwsConfig>(R"({"region":2})",
                                     R"({"accessKeyId":"","secretAccessKey":"","region":2,"tags":null})");
}

TEST(RecordsJson, ServicesAndTheirSettings) {
  expectRoundTrip<models::Service>(R"({"Name":"db","TYPE":0,"Config":"{\"address\":\"h:3306\"}","LastFetchTs":7})",
                                   R"({"name":"db","type":0,"config":"{\"address\":\"h:3306\"}","lastfetchts":7})");
  expectRoundTrip<models::Service>(R"({"name":"db","lastfetchlog":"dial tcp: refused"})",
                                   R"({"name":"db","type":0,"config":"","lastfetchlog":"dial tcp: refused"})");
  expectRoundTrip<models::ServiceConfig_MySQL>(R"({"Address":"h","User":"u","PASS":"p"})",
                                               R"({"address":"h","user":"u","pass":"p"})");
  expectRoundTrip<models::ServiceConfig_Memcache>(R"({"ADDRESS":"h:11211"})", R"({"address":"h:11211"})");
  expectRoundTrip<models::ServiceConfig_HttpURL>(
      R"({"URL":"http://x/","Method":"POST","Header":[{"Key":"A","Value":"b"}],"Body":"{}"})",
      R"({"url":"http://x/","method":"POST","header":[{"key":"A","value":"b"}],"body":"{}"})");
  expectRoundTrip<models::ServiceConfig_HttpURL>(R"({})", R"({"url":"","method":"","header":null,"body":""})");
  expectRoundTrip<models::ServiceConfig_PostgreSQL>(
      R"({"address":"h","user":"u","pass":"p","SSL":true,"Database":"d"})",
      R"({"address":"h","user":"u","pass":"p","ssl":true,"database":"d"})");
  expectRoundTrip<models::ServiceConfig_Redis>(R"({"address":"h"})", R"({"address":"h","pass":""})");
  expectRoundTrip<models::ServiceConfig_MongoDB>(R"({"address":"h","user":"u"})",
                                                 R"({"address":"h","user":"u","pass":""})");
  expectRoundTrip<models::ServiceConfig_ElasticSearch>(
      R"({"address":"h","Index":"i","https":true})", R"({"address":"h","index":"i","https":true,"user":"","pass":""})");
  expectRoundTrip<models::ServiceConfig_ElasticSearch>(
      R"({"address":"h","node":"n"})", R"({"address":"h","node":"n","https":false,"user":"","pass":""})");
  expectRoundTrip<models::ServiceConfig_Docker>(R"({"Url":"unix:///var/run/docker.sock"})",
                                                R"({"url":"unix:///var/run/docker.sock"})");
  expectRoundTrip<models::ServiceConfig_PHP_FPM>(R"({"url":"http://h/status"})", R"({"url":"http://h/status"})");
  expectRoundTrip<models::ServiceConfig_HAProxy>(R"({"url":"http://h/;csv"})", R"({"url":"http://h/;csv"})");
}

TEST(RecordsJson, DashboardsGraphsAndAlerts) {
  expectRoundTrip<models::GraphMetric>(
      R"({"SType":1,"Source":"g","Metric":"sys.cpu.util","CType":2,"Thresholds":{"warnub":80,"critub":90.5}})",
      R"({"stype":1,"source":"g","metric":"sys.cpu.util","ctype":2,"thresholds":{"critub":90.5,"warnub":80}})");
  expectRoundTrip<models::GraphMetric>(R"({"source":"s","metric":"m","thresholds":{}})",
                                       R"({"stype":0,"source":"s","metric":"m","ctype":0})");
  // The record tells a given empty threshold map from an absent one.
  for (const auto& [in, given] : std::vector<std::pair<std::string, bool>>{
           {R"({"thresholds":{}})", true}, {R"({"thresholds":null})", false}, {R"({})", false},
           {R"({"thresholds":{"critub":1}})", true}}) {
    models::GraphMetric m;
    ASSERT_FALSE(util::json::Decode(in, &m)) << in;
    EXPECT_EQ(m.Thresholds.IsMade(), given) << in;
  }
  expectRoundTrip<models::Graph>(
      R"({"ID":3,"DashId":2,"GType":1,"Interval":60,"PType":1,"Name":"CPU","Metrics":[{"source":"s","metric":"m"}],"NoNeg":true})",
      R"({"id":3,"dashid":2,"gtype":1,"interval":60,"ptype":1,"name":"CPU",)"
      R"("metrics":[{"stype":0,"source":"s","metric":"m","ctype":0}],"noneg":true})");
  expectRoundTrip<models::Graph>(R"({"name":"x"})",
                                 R"({"id":0,"dashid":0,"gtype":0,"interval":0,"ptype":0,"name":"x","metrics":null,"noneg":false})");
  expectRoundTrip<models::Dashboard>(R"({"Id":1,"Name":"web1","Type":0})", R"({"id":1,"name":"web1","type":0})");
  expectRoundTrip<models::Dashboard>(
      R"({"id":1,"name":"d","type":2,"Graphs":[{"name":"g"}]})",
      R"({"id":1,"name":"d","type":2,"graphs":[{"id":0,"dashid":0,"gtype":0,"interval":0,"ptype":0,"name":"g",)"
      R"("metrics":null,"noneg":false}]})");
  expectRoundTrip<models::AlertDown>(R"({"Source":"web1","Last":5})", R"({"source":"web1","last":5})");
  expectRoundTrip<models::AlertingGraph>(R"({"GraphID":1,"NWarn":2,"NCrit":3,"Status":[0,2,4]})",
                                         R"({"graphid":1,"nwarn":2,"ncrit":3,"status":[0,2,4]})");
  expectRoundTrip<models::AlertingDash>(R"({"dashid":1,"dashname":"d","warn":2,"crit":3})",
                                        R"({"DashId":1,"DashName":"d","Warn":2,"Crit":3})");
  expectRoundTrip<models::AlertHistoryEntry>(R"({"At":100,"Down":{"Source":"web1","Down":true}})",
                                             R"({"at":100,"down":{"source":"web1","down":true}})");
  expectRoundTrip<models::AlertHistoryEntry>(
      R"({"at":100,"breach":{"Source":"s","SType":0,"CType":0,"Metric":"m","GType":5,"Interval":300,"Value":91.25,)"
      R"("Threshold":90,"BType":4,"GraphId":3,"GraphName":"g","DashId":2,"DashName":"d"}})",
      R"({"at":100,"breach":{"source":"s","stype":0,"ctype":0,"metric":"m","gtype":5,"interval":300,"value":91.25,)"
      R"("threshold":90,"btype":4,"graphid":3,"graphname":"g","dashid":2,"dashname":"d"}})");
  expectRoundTrip<models::ThresholdInfo>(
      R"({"DName":"d","DID":1,"DType":2,"GName":"g","GID":3,"GType":0,"Interval":0,"PType":0,"Metric":{"source":"s","metric":"m"}})",
      R"({"dname":"d","did":1,"dtype":2,"gname":"g","gid":3,"gtype":0,"interval":0,"ptype":0,)"
      R"("metric":{"stype":0,"source":"s","metric":"m","ctype":0}})");
}

// The metrics a monitor or an agent describes for its own source.
TEST(RecordsJson, MetricConfigOfOneSource) {
  auto m = models::MakeMetricConfig("h", {"sys.os.loadavg", "sys.os.procs"});
  std::string json;
  ASSERT_FALSE(util::json::Encode(m, &json));
  EXPECT_EQ(json,
            "[{\"stype\":0,\"source\":\"h\",\"metric\":\"sys.os.loadavg\",\"ctype\":0},"
            "{\"stype\":0,\"source\":\"h\",\"metric\":\"sys.os.procs\",\"ctype\":0}]");
  EXPECT_TRUE(models::MakeMetricConfig("h", {}).empty());
}

TEST(RecordsJson, NotifierSettingsAndRuleBook) {
  expectRoundTrip<models::MailConfigDynamic>(
      R"({"to":[{"name":"Ops","address":"ops@x.io"}],"CC":null,"prefix":"[k]","enabled":true})",
      R"({"To":[{"Name":"Ops","Address":"ops@x.io"}],"Cc":null,"Prefix":"[k]","Enabled":true})");
  expectRoundTrip<models::HipChatConfig>(R"({"Room":"r","Prefix":"p","Token":"t","Enabled":true,"Server":"s"})",
                                         R"({"room":"r","prefix":"p","token":"t","enabled":true,"server":"s"})");
  expectRoundTrip<models::HipChatConfigV2>(R"({"Entries":[{"Room":"r","Token":"t"}]})",
                                           R"({"entries":[{"room":"r","token":"t","server":""}]})");
  expectRoundTrip<models::SlackConfig>(R"({"URL":"u"})", R"({"url":"u","prefix":"","enabled":false})");
  expectRoundTrip<models::SlackConfigV2>(R"({"entries":[{"Channel":"ops","URL":"https://h/x"}]})",
                                         R"({"entries":[{"channel":"ops","url":"https://h/x"}]})");
  expectRoundTrip<models::SlackConfigV2>(R"({})", R"({"entries":null})");
  expectRoundTrip<models::PagerDutyConfig>(R"({"ServiceKey":"k","Enabled":true})", R"({"servicekey":"k","enabled":true})");
  expectRoundTrip<models::PagerDutyConfigV2>(R"({"SERVICEKEY":"k"})", R"({"servicekey":"k"})");
  expectRoundTrip<models::OpsGenieConfig>(R"({"APIKey":"k"})", R"({"apikey":"k"})");
  expectRoundTrip<models::VictorOpsConfig>(R"({"Url":"https://v/x"})", R"({"url":"https://v/x"})");
  expectRoundTrip<models::PBConfig>(R"({"Token":"t","enabled":true})", R"({"token":"t","prefix":"","enabled":true})");
  expectRoundTrip<models::PBConfigV2>(R"({"Token":"t"})", R"({"token":"t"})");
  expectRoundTrip<models::WebhookConfig>(R"({"entries":[{"Name":"w","Url":"https://w/"}]})",
                                         R"({"entries":[{"name":"w","url":"https://w/"}]})");
  expectRoundTrip<models::NotifyRuleBook>(R"({})", R"({"version":0,"rules":null})");
  expectRoundTrip<models::NotifyRuleBook>(
      R"({"Version":0,"Rules":[{"Enabled":true,"Sources":["web*"],"Destinations":[)"
      R"({"Email":{"To":["a@x.io"],"Prefix":"p"}},{"HipChat":{"Name":"r"}},{"Slack":{"Name":"c","Prefix":"s"}},)"
      R"({"PagerDuty":{}},{"OpsGenie":{}},{"VictorOps":{}},{"Pushbullet":{"Prefix":"b"}},{"Webhook":{"Name":"w"}}]}]})",
      R"({"version":0,"rules":[{"enabled":true,"sources":["web*"],"destinations":[)"
      R"({"email":{"to":["a@x.io"],"cc":null,"prefix":"p"}},{"hipchat":{"name":"r","prefix":""}},)"
      R"({"slack":{"name":"c","prefix":"s"}},{"pagerduty":{}},{"opsgenie":{}},{"victorops":{}},)"
      R"({"pushbullet":{"prefix":"b"}},{"webhook":{"name":"w"}}]}]})");
}

TEST(RecordsJson, AlertSnapshotBreach) {
  expectRoundTrip<models::EmailBreach>(
      R"({"DashId":1,"DashName":"d","GraphId":2,"GraphTitle":"g","Source":"s","Metric":"m","Value":1.5,"Threshold":1,"BreachType":4})",
      R"({"dashid":1,"dashname":"d","graphid":2,"graphtitle":"g","source":"s","metric":"m","value":1.5,"threshold":1,"breachtype":4})");
}

TEST(RecordsJson, RestRecords) {
  expectRoundTrip<models::RestSourceGroupCreate>(
      R"({"Name":"g","Type":"aws","AccessKeyID":"a","SecretAccessKey":"s","Region":"us-east-1","Tags":[{"Key":"k"}]})",
      R"({"name":"g","type":"aws","accessKeyId":"a","secretAccessKey":"s","region":"us-east-1","tags":[{"key":"k","value":""}]})");
  expectRoundTrip<models::RestSourceGroupCreate>(
      R"({"name":"g","type":"list","sources":["a"],"regex":""})",
      R"({"name":"g","type":"list","sources":["a"],"accessKeyId":"","secretAccessKey":"","region":"","tags":null})");
  expectRoundTrip<models::RestServiceCreate>(R"({"Name":"s","Type":"redis","Address":"h","Pass":"p"})",
                                             R"({"name":"s","type":"redis","address":"h","pass":"p"})");
  expectRoundTrip<models::RestServiceCreate>(
      R"({"name":"s","type":"httpurl","user":"u","ssl":true,"https":true,"url":"http://x","method":"GET",)"
      R"("header":[{"key":"a","value":"b"}],"body":"x","index":"i","node":"n","database":"d"})",
      R"({"name":"s","type":"httpurl","user":"u","ssl":true,"https":true,"url":"http://x","method":"GET",)"
      R"("header":[{"key":"a","value":"b"}],"body":"x","index":"i","node":"n","database":"d"})");
  expectRoundTrip<models::RestReport>(R"({"Source":"s","Metric":"m","AT":5,"Value":0.5})",
                                      R"({"source":"s","metric":"m","at":5,"value":0.5})");
  expectRoundTrip<models::RestSourceGroupDelete>(R"({"NAME":"g"})", R"({"name":"g"})");
  expectRoundTrip<models::RestServiceDelete>(R"({"Name":"s"})", R"({"name":"s"})");
  expectRoundTrip<models::RestServerDelete>(R"({})", R"({"name":""})");
  expectRoundTrip<models::RestMetricDelete>(R"({"SOURCE":"s","METRIC":"m"})", R"({"source":"s","metric":"m"})");
  expectRoundTrip<models::RestSourceGroupListResponse>(
      R"({"SourceGroups":[{"name":"g","type":"aws","accessKeyId":"a","region":"sa-east-1"},{"name":"h","type":"list"}]})",
      R"({"sourcegroups":[{"name":"g","type":"aws","accessKeyId":"a","region":"sa-east-1"},{"name":"h","type":"list"}]})");
  expectRoundTrip<models::RestServiceListResponse>(R"({"Services":[{"name":"s","type":"docker","url":"unix:///x"}]})",
                                                   R"({"services":[{"name":"s","type":"docker","url":"unix:///x"}]})");
  expectRoundTrip<models::RestServerListResponse>(R"({"Servers":[{"Name":"w","Last":3}]})",
                                                  R"({"servers":[{"name":"w","last":3}]})");
  expectRoundTrip<models::RestStatus>(R"({"Down":[{"Source":"w","Last":-1}]})",
                                      R"({"down":[{"source":"w","last":-1}],"breach":[]})");
}

// A list read as [] is written [] again; a list never filled stays null.
TEST(RecordsJson, ListsReadAsEmptyArraysStayArrays) {
  expectRoundTrip<models::SourceGroupList>(R"({"name":"l","type":0,"sources":[]})",
                                           R"({"name":"l","type":0,"sources":[]})");
  expectRoundTrip<models::AwsConfig>(R"({"region":2,"tags":[]})",
                                     R"({"accessKeyId":"","secretAccessKey":"","region":2,"tags":[]})");
  expectRoundTrip<models::ServiceConfig_HttpURL>(R"({"url":"http://x/","method":"GET","header":[]})",
                                                 R"({"url":"http://x/","method":"GET","header":[],"body":""})");
  expectRoundTrip<models::Graph>(R"({"name":"x","metrics":[]})",
                                 R"({"id":0,"dashid":0,"gtype":0,"interval":0,"ptype":0,"name":"x","metrics":[],"noneg":false})");
  expectRoundTrip<models::Dashboard>(R"({"id":1,"name":"d","type":2,"graphs":[]})", R"({"id":1,"name":"d","type":2})");
  expectRoundTrip<models::AlertingGraph>(R"({"graphid":1,"status":[]})",
                                         R"({"graphid":1,"nwarn":0,"ncrit":0,"status":[]})");
  expectRoundTrip<models::MailConfigDynamic>(R"({"To":[],"Cc":[]})",
                                             R"({"To":[],"Cc":[],"Prefix":"","Enabled":false})");
  expectRoundTrip<models::HipChatConfigV2>(R"({"entries":[]})", R"({"entries":[]})");
  expectRoundTrip<models::SlackConfigV2>(R"({"entries":[]})", R"({"entries":[]})");
  expectRoundTrip<models::WebhookConfig>(R"({"entries":[]})", R"({"entries":[]})");
  expectRoundTrip<models::NotifyRuleBook>(R"({"version":0,"rules":[]})", R"({"version":0,"rules":[]})");
  expectRoundTrip<models::NotifyRuleBook>(
      R"({"rules":[{"enabled":false,"sources":[],"destinations":[{"email":{"to":["a@x.io"],"cc":[]}}]}]})",
      R"({"version":0,"rules":[{"enabled":false,"sources":[],"destinations":[{"email":{"to":["a@x.io"],"cc":[],"prefix":""}}]}]})");
  expectRoundTrip<models::RestSourceGroupCreate>(
      R"({"name":"g","type":"aws","tags":[]})",
      R"({"name":"g","type":"aws","accessKeyId":"","secretAccessKey":"","region":"","tags":[]})");
}

// A prune that leaves no rule writes the book as the empty book is written.
TEST(RecordsJson, PrunedToNoRulesWritesRulesNull) {
  models::NotifyRuleBook book;
  ASSERT_FALSE(util::json::Decode(R"({"version":0,"rules":[{"destinations":[{"slack":{"name":"dev"}}]}]})", &book));
  book.PruneSlack({});
  EXPECT_EQ(util::json::ToJson(book), R"({"version":0,"rules":null})");
}

// The REST list of a group copies the request's lists, and with them whether they were made.
TEST(RecordsJson, CopiedListsKeepTheirForm) {
  models::RestSourceGroupCreate req;
  ASSERT_FALSE(util::json::Decode(R"({"name":"g","type":"aws","tags":[]})", &req));
  models::SourceGroupAws g;
  g.Tags = req.Tags;
  EXPECT_EQ(util::json::ToJson(static_cast<const models::AwsConfig&>(g)),
            R"({"accessKeyId":"","secretAccessKey":"","region":0,"tags":[]})");
}

TEST(RecordsJson, RestStatusIndentedWhenEmpty) {
  EXPECT_EQ(util::json::ToJson(models::RestStatus{}, {.indent = true}), "{\n  \"down\": [],\n  \"breach\": []\n}");
}

TEST(RecordsJson, AgentReports) {
  expectRoundTrip<models::AgentReport>(
      R"({"Source":"web1","Graphs":[{"name":"cpu","gtype":1,"interval":1}]})",
      R"({"source":"web1","graphs":[{"id":0,"dashid":0,"gtype":1,"interval":1,"ptype":0,"name":"cpu","metrics":null,"noneg":false}]})");
  expectRoundTrip<models::AgentInstanceReport>(R"({"SOURCE":"web1","InstanceID":"i-9"})",
                                               R"({"source":"web1","instanceid":"i-9"})");
  expectRoundTrip<models::AgentSourceInfoReport>(R"({"source":"w","info":{"Version":1,"AV":"1.12.1"}})",
                                                 R"({"source":"w","info":{"version":1,"av":"1.12.1"}})");
  expectRoundTrip<models::SourceInfo>(
      R"({"version":1,"av":"x","Server":{"CPUC":4,"CPUM":"Xeon","OS":"Linux","Hostname":"h",)"
      R"("Iface":[{"Name":"eth0","Addrs":["10.0.0.1/24"]},{}],"DOInfo":{"DID":123,"R":"nyc1","PubIPs":["1.2.3.4"],)"
      R"("FIP":"5.6.7.8","AIP":"10.1.1.1","Tags":["t"]},"GCPInfo":{"PID":"p","Zone":"z","Plaf":"Intel"},)"
      R"("AWSInfo":{"IID":"i-1","IT":"t2.micro","AZ":"us-east-1a","PubIPs":["9.9.9.9"]}},)"
      R"("URLCheck":{"URL":"http://x","Method":"GET","Headers":[["A","b"]],"Timeout":5}})",
      R"({"version":1,"av":"x","server":{"cpuc":4,"cpum":"Xeon","os":"Linux","hostname":"h",)"
      R"("iface":[{"name":"eth0","addrs":["10.0.0.1/24"]},{}],"doinfo":{"did":123,"r":"nyc1","pubips":["1.2.3.4"],)"
      R"("fip":"5.6.7.8","aip":"10.1.1.1","tags":["t"]},"gcpinfo":{"pid":"p","zone":"z","plaf":"Intel"},)"
      R"("awsinfo":{"iid":"i-1","it":"t2.micro","az":"us-east-1a","pubips":["9.9.9.9"]}},)"
      R"("urlcheck":{"url":"http://x","method":"GET","headers":[["A","b"]],"timeout":5}})");
}

TEST(RecordsJson, SourceInfoWithoutHostDescription) {
  models::SourceInfo info;
  info.Version = 1;
  info.AgentVersion = "1.12.1";
  EXPECT_EQ(util::json::ToJson(info), R"({"version":1,"av":"1.12.1"})");
  models::ServerInfo server;
  server.Hostname = "h";
  EXPECT_EQ(util::json::ToJson(server), R"({"hostname":"h"})");
}

TEST(RecordsJson, TypeMistakesAreErrors) {
  const char* bad[] = {
      R"({"name":"a","type":-1})",
      R"({"name":"a","dashid":1.5})",
      R"({"name":7})",
      R"({"custom":"yes"})",
  };
  for (const char* in : bad) {
    models::Source s;
    EXPECT_TRUE(util::json::Decode(in, &s)) << in;
  }
}

}  // namespace
