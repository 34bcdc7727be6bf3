// Host facts, cloud documents and the description against local metadata fakes.
#include "agent/host_info.h"

#include <gtest/gtest.h>

#include "agent/host_facts.h"
#include "fake_sink.h"
#include "receivers.h"
#include "util/json.h"
#include "util/net.h"

namespace {

using agent_test::HttpAnswer;
using agent_test::HttpReceiver;
using agent_test::HttpRequest;

// A lone processor line gives count 0 and an empty model, so these fields are not filled from
// processor lines alone.
TEST(HostFacts, Cpuinfo) {
  auto f = agent::ParseCpuinfo(agent_test::Fixture("cpuinfo"));
  EXPECT_EQ(f.count, 2);
  EXPECT_EQ(f.model, "Intel(R) Xeon(R) CPU @ 2.20GHz");
  auto none = agent::ParseCpuinfo("processor : 0\n");
  EXPECT_EQ(none.count, 0);
  EXPECT_EQ(none.model, "");
}

// Every result gets the "Linux, " prefix. An lsb Description line gives its value, and an empty
// one gives "". Text without that line, and issue text, are kept as they are up to the first line
// feed, escapes and blanks included.
TEST(HostFacts, OperatingSystemTexts) {
  EXPECT_EQ(agent::OsFromLsbRelease("Description:\tDebian GNU/Linux 12 (bookworm)\n"),
            "Linux, Debian GNU/Linux 12 (bookworm)");
  EXPECT_EQ(agent::OsFromLsbRelease("Description:\n"), "");
  EXPECT_EQ(agent::OsFromLsbRelease("Other text\n"), "Linux, Other text");
  EXPECT_EQ(agent::OsFromRedhatRelease("CentOS Linux release 7.9.2009 (Core)\n"),
            "Linux, CentOS Linux release 7.9.2009 (Core)");
  EXPECT_EQ(agent::OsFromIssue("Debian GNU/Linux 12 \\n \\l\n\nmore\n"), "Linux, Debian GNU/Linux 12 \\n \\l");
  EXPECT_EQ(agent::OsFromIssue(" no line feed "), "Linux,  no line feed ");
}

TEST(HostFacts, CommandRunner) {
  std::string out;
  // The exit status is returned and stdout is captured; a program that can't be started gives a
  // result that converts to false.
  EXPECT_EQ(agent::RunCommand({"sh", "-c", "echo hi; exit 3"}, &out), 3);
  EXPECT_EQ(out, "hi\n");
  EXPECT_FALSE(agent::RunCommand({"no-such-command-korvane"}, &out));
}

// Runs against the live host: loopback is left out and every address is written with a '/' prefix
// length.
TEST(HostFacts, InterfacesAreUpNotLoopbackWithAddresses) {
  for (const auto& i : agent::ListInterfaces()) {
    EXPECT_NE(i.name, "lo");
    EXPECT_FALSE(i.addrs.empty());
    for (const auto& a : i.addrs) EXPECT_NE(a.find('/'), std::string::npos) << a;
  }
}

// Both the ipv4 and ipv6 public addresses are collected, and unknown keys are ignored. A negative
// droplet_id leaves 0, and zero fields are left out of the JSON. Non-JSON input, a non-object, or
// a wrong-typed id fail.
TEST(CloudDocuments, DigitalOcean) {
  models::DOInfo info;
  ASSERT_TRUE(agent::DecodeDropletMetadata(
      R"({"droplet_id":2756294,"region":"nyc3","interfaces":{"public":[{"ipv4":{"ip_address":"1.2.3.4"},
          "ipv6":{"ip_address":"2604::1"},"anchor_ipv4":{"ip_address":"10.17.0.5"}}]},
          "floating_ip":{"ipv4":{"ip_address":"5.6.7.8"}},"tags":["a","b"],"other":1})",
      &info));
  EXPECT_EQ(info.DropletID, 2756294);
  EXPECT_EQ(info.Region, "nyc3");
  EXPECT_EQ(info.PublicIPs, (std::vector<std::string>{"1.2.3.4", "2604::1"}));
  EXPECT_EQ(info.AnchorIP, "10.17.0.5");
  EXPECT_EQ(info.FloatingIP, "5.6.7.8");
  EXPECT_EQ(info.Tags, (std::vector<std::string>{"a", "b"}));
  models::DOInfo partial;
  EXPECT_TRUE(agent::DecodeDropletMetadata(R"({"region":"ams3","droplet_id":-1})", &partial));
  EXPECT_EQ(partial.DropletID, 0);
  EXPECT_EQ(util::json::ToJson(partial), R"({"r":"ams3"})");
  EXPECT_FALSE(agent::DecodeDropletMetadata("<html>", &partial));
  EXPECT_FALSE(agent::DecodeDropletMetadata("[1]", &partial));
  EXPECT_FALSE(agent::DecodeDropletMetadata(R"({"droplet_id":"x"})", &partial));
}

// Empty externalIp values and entries without accessConfigs are skipped, and an object instead of
// an array fails. The zone name is the last path segment, or the whole text when there is no '/'.
TEST(CloudDocuments, GoogleComputeEngine) {
  std::vector<std::string> ips;
  ASSERT_TRUE(agent::DecodeGcpPublicIps(
      R"([{"accessConfigs":[{"externalIp":"35.1.1.1"},{"externalIp":""}]},{"accessConfigs":[{"externalIp":"35.2.2.2"}]},{}])",
      &ips));
  EXPECT_EQ(ips, (std::vector<std::string>{"35.1.1.1", "35.2.2.2"}));
  EXPECT_FALSE(agent::DecodeGcpPublicIps("{}", &ips));
  EXPECT_EQ(agent::GcpZoneName("projects/123456/zones/us-central1-b"), "us-central1-b");
  EXPECT_EQ(agent::GcpZoneName("plain"), "plain");
}

std::string addr(const HttpReceiver& r) { return "127.0.0.1:" + std::to_string(r.Port()); }

TEST(HostDescriber, AwsAnswersFirst) {
  HttpReceiver aws([](const HttpRequest& r) {
    if (r.path == "/latest/meta-data/instance-id") return HttpAnswer{200, "OK", "i-0123456789abcdef0123456789abcdef"};
    if (r.path == "/latest/meta-data/instance-type") return HttpAnswer{200, "OK", "t3.micro"};
    if (r.path == "/latest/meta-data/placement/availability-zone") return HttpAnswer{200, "OK", "eu-west-1a"};
    if (r.path == "/latest/meta-data/public-ipv4") return HttpAnswer{200, "OK", "54.1.2.3"};
    return HttpAnswer{404, "Not Found", ""};
  });
  agent::MetadataSettings m;
  // All three services point at one fake server, so which one answers first decides the outcome.
  m.aws = m.digitalocean = m.gcp = addr(aws);
  auto info = agent::HostDescriber(m).GetServerInfo();
  EXPECT_EQ(info.Version, 1);
  EXPECT_EQ(info.AgentVersion, "1.12.1");
  ASSERT_TRUE(info.ServerInfo && info.ServerInfo->AWSInfo);
  const auto& a = *info.ServerInfo->AWSInfo;
  // The 36-byte instance id is cut to its first 32 bytes.
  EXPECT_EQ(a.InstanceID, "i-0123456789abcdef0123456789abcd");  // cut to 32 bytes
  EXPECT_EQ(a.InstanceID.size(), 32u);
  EXPECT_EQ(a.InstanceType, "t3.micro");
  EXPECT_EQ(a.AZ, "eu-west-1a");
  EXPECT_EQ(a.PublicIPs, (std::vector<std::string>{"54.1.2.3"}));
  EXPECT_FALSE(info.ServerInfo->DOInfo);
  EXPECT_FALSE(info.ServerInfo->GCPInfo);
  EXPECT_EQ(info.ServerInfo->Hostname, util::HostName());
}

// A missing public-ipv4 makes the AWS step fail. The fake returns 403 to any Google request
// without a Metadata-Flavor: Google header, so success here shows the describer sends it.
TEST(HostDescriber, AwsWithoutPublicAddressFallsThroughToGoogle) {
  HttpReceiver md([](const HttpRequest& r) {
    if (r.path.starts_with("/latest/meta-data/public-ipv4")) return HttpAnswer{404, "Not Found", ""};
    if (r.path.starts_with("/latest/meta-data/")) return HttpAnswer{200, "OK", "x"};
    if (r.path == "/metadata/v1.json") return HttpAnswer{404, "Not Found", ""};
    if (r.headers.count("metadata-flavor") == 0 || r.headers.at("metadata-flavor") != "Google") {
      return HttpAnswer{403, "Forbidden", ""};
    }
    if (r.path == "/computeMetadata/v1/project/project-id") return HttpAnswer{200, "OK", "my-project"};
    if (r.path == "/computeMetadata/v1/instance/zone") return HttpAnswer{200, "OK", "projects/1/zones/europe-west1-b"};
    if (r.path == "/computeMetadata/v1/instance/network-interfaces/?recursive=true") {
      return HttpAnswer{200, "OK", R"([{"accessConfigs":[{"externalIp":"35.1.1.1"}]}])"};
    }
    return HttpAnswer{404, "Not Found", ""};
  });
  agent::MetadataSettings m;
  m.aws = m.digitalocean = m.gcp = addr(md);
  auto info = agent::HostDescriber(m).GetServerInfo();
  ASSERT_TRUE(info.ServerInfo);
  EXPECT_FALSE(info.ServerInfo->AWSInfo);
  EXPECT_FALSE(info.ServerInfo->DOInfo);
  ASSERT_TRUE(info.ServerInfo->GCPInfo);
  EXPECT_EQ(util::json::ToJson(*info.ServerInfo->GCPInfo),
            R"({"pid":"my-project","zone":"europe-west1-b","pubips":["35.1.1.1"]})");
}

// Every AWS value is "<html>" and treated as missing, so InfoGetAWS fails while InfoGetDO, called
// separately, still decodes the droplet document.
TEST(HostDescriber, AwsValueStartingWithAngleBracketCountsAsMissing) {
  HttpReceiver md([](const HttpRequest& r) {
    if (r.path == "/metadata/v1.json") return HttpAnswer{200, "OK", R"({"droplet_id":7,"region":"fra1"})"};
    return HttpAnswer{200, "OK", "<html>"};
  });
  agent::MetadataSettings m;
  m.aws = m.digitalocean = m.gcp = addr(md);
  agent::HostDescriber d(m);
  models::ServerInfo server;
  EXPECT_FALSE(d.InfoGetAWS(&server));
  EXPECT_TRUE(d.InfoGetDO(&server));
  EXPECT_EQ(util::json::ToJson(*server.DOInfo), R"({"did":7,"r":"fra1"})");
}

// With probing off, the server gets no request, yet ServerInfo is still present with all cloud
// parts empty.
TEST(HostDescriber, ProbingOffAsksNoService) {
  HttpReceiver md([](const HttpRequest&) { return HttpAnswer{200, "OK", "x"}; });
  agent::MetadataSettings m;
  m.aws = m.digitalocean = m.gcp = addr(md);
  m.enabled = false;
  auto info = agent::HostDescriber(m).GetServerInfo();
  EXPECT_TRUE(md.Requests().empty());
  EXPECT_FALSE(info.ServerInfo->AWSInfo || info.ServerInfo->DOInfo || info.ServerInfo->GCPInfo);
}

}  // namespace
