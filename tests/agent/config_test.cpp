// agent.cfg checks: every fault's message, in the order of the checks.
#include "agent/config.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "../common/temp_tree.h"
#include "models/patterns.h"
#include "util/log.h"

namespace {

// Resolves only loopback names, so the tests never ask a name server.
util::Error fakeResolve(const std::string& host) {
  if (host == "127.0.0.1" || host == "::1" || host == "localhost") return {};
  return util::Error::Format("lookup {}: Name or service not known", host);
}

class ConfigTest : public ::testing::Test {
 protected:
  void SetUp() override { util::log::StartCapture(); }
  void TearDown() override { util::log::StopCapture(); }
  // Each call truncates and rewrites agent.cfg and uses fresh ConfigData, so one case's content
  // can't leak into the next.
  util::Error read(const std::string& content, agent::Settings* s) {
    std::ofstream(path_) << content;
    cal::ConfigData data;
    return agent::ReadConfigFile(path_, &data, s, fakeResolve);
  }
  korvane_test::TempTree tree_{"korvane-agent-cfg"};
  const std::string dir_ = tree_.Path(), path_ = tree_.File("agent.cfg");
};

// Each case triggers the first check that fails, in check order. For example, a bad server is
// reported even when the name is also bad. An empty server value counts as missing. Report
// intervals outside 20..600 seconds are rejected, as are ports 0 and 65535.
TEST_F(ConfigTest, FaultsAndTheirMessages) {
  struct Case {
    std::string content;
    std::string want;  // with {} for the file name
  } cases[] = {
      {"", "\"server\" must be specified in config file \"{}\""},
      {"server =\n", "\"server\" must be specified in config file \"{}\""},
      {"server = nohost.example\nname = bad name\n",
       "bad value \"nohost.example\" for \"server\" in config file \"{}\": lookup nohost.example: Name or service not "
       "known"},
      {"server = 127.0.0.1:6273\n",
       "bad value \"127.0.0.1:6273\" for \"server\" in config file \"{}\": lookup 127.0.0.1:6273: Name or service not "
       "known"},
      {"server = 127.0.0.1\nname = bad name\n",
       "bad value \"bad name\" for \"name\" in config file \"{}\": max 32 chars, alnum, hyphen and dot only"},
      {"server = 127.0.0.1\nreportinterval = 1m\n", "bad value \"1m\" for \"reportinterval\" in config file \"{}\""},
      {"server = 127.0.0.1\nreportinterval = 19\n",
       "value of report interval (19) must be between 20 and 600 seconds in config file \"{}\""},
      {"server = 127.0.0.1\nreportinterval = 601\n",
       "value of report interval (601) must be between 20 and 600 seconds in config file \"{}\""},
      {"server = 127.0.0.1\nport.agent-metrics = x\n",
       "bad value \"x\" for \"port.agent-metrics\" in config file \"{}\""},
      {"server = 127.0.0.1\nport.agent-metrics = 65535\n",
       "bad value (65535) for agent-metrics port in config file \"{}\""},
      {"server = 127.0.0.1\nport.agent-data = 0\n", "bad value (0) for agent-data port in config file \"{}\""},
      {"server = 127.0.0.1\nport.agent-data = 6x\n", "bad value \"6x\" for \"port.agent-data\" in config file \"{}\""},
      {"server = 127.0.0.1\nmetadata.probe = maybe\n",
       "bad value \"maybe\" for \"metadata.probe\" in config file \"{}\""},
  };
  for (const auto& c : cases) {
    agent::Settings s;
    auto err = read(c.content, &s);
    std::string want = c.want;
    // Puts the real config path in place of the {} placeholder.
    want.replace(want.find("{}"), 2, path_);
    EXPECT_EQ(err.Message(), want) << c.content;
  }
  // "(" is an invalid regex for each regex key. Only the prefix is compared because the rest of
  // the message comes from the regex library.
  const char* regex_keys[] = {"filter.interfaces", "disks.whitelist", "fs.blacklist"};
  for (const char* key : regex_keys) {
    agent::Settings s;
    auto err = read(std::string("server = 127.0.0.1\n") + key + " = (\n", &s);
    std::string prefix = fmt::format("bad regex for \"{}\" in config file \"{}\": ", key, path_);
    EXPECT_EQ(err.Message().substr(0, prefix.size()), prefix) << key;
  }
}

// The open error is wrapped in a message that names the config path.
TEST_F(ConfigTest, MissingFile) {
  agent::Settings s;
  cal::ConfigData data;
  auto err = agent::ReadConfigFile(dir_ + "/none.cfg", &data, &s, fakeResolve);
  EXPECT_EQ(err.Message(), fmt::format("error reading config file \"{0}/none.cfg\": open {0}/none.cfg: no such file "
                                       "or directory",
                                       dir_));
}

// An empty disks.whitelist falls back to the default pattern, which the two regex_search checks
// probe. The 90 s interval is logged as 1m30s. Filter keys and metadata.aws set values without
// adding log lines.
TEST_F(ConfigTest, ValuesAndTheirLogLines) {
  agent::Settings s;
  auto err = read(
      "server = 127.0.0.1\nname = web-1.example\nreportinterval = 90\nport.agent-metrics = 7000\n"
      "port.agent-data = 7001\nfilter.interfaces = ^eth\ndisks.whitelist =\nfs.blacklist = ^/boot\ndebug = 1\n"
      "metadata.probe = 0\nmetadata.aws = 127.0.0.1:9\n",
      &s);
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(s.server, "127.0.0.1");
  EXPECT_EQ(s.name, "web-1.example");
  EXPECT_EQ(s.report_interval, std::chrono::seconds(90));
  EXPECT_EQ(s.metrics_port, 7000);
  EXPECT_EQ(s.data_port, 7001);
  EXPECT_TRUE(s.interface_filter);
  EXPECT_TRUE(std::regex_search("xvda1", s.disk_whitelist));  // empty: the default whitelist
  EXPECT_FALSE(std::regex_search("sda1", s.disk_whitelist));
  EXPECT_TRUE(s.fs_blacklist);
  EXPECT_TRUE(s.debug);
  EXPECT_FALSE(s.metadata.enabled);
  EXPECT_EQ(s.metadata.aws, "127.0.0.1:9");
  EXPECT_EQ(util::log::Captured(),
            (std::vector<std::string>{"configured to talk to server \"127.0.0.1\"", "using agent name web-1.example",
                                      "using report interval of 1m30s", "using agent metrics port 7000",
                                      "using agent data port 7001", "debug mode enabled",
                                      "cloud metadata probing switched off"}));
}

TEST_F(ConfigTest, DefaultsAndBoundaries) {
  agent::Settings s;
  ASSERT_FALSE(read("server = localhost\nreportinterval = 20\ndebug = yes\n", &s));
  // The buffer is zero-filled and one byte shorter is passed, so the host name stays terminated
  // even if it is cut.
  char host[256] = {0};
  gethostname(host, sizeof host - 1);
  EXPECT_EQ(s.name, host);
  EXPECT_EQ(s.report_interval, std::chrono::seconds(20));
  // Both ports default to 6273.
  EXPECT_EQ(s.metrics_port, 6273);
  EXPECT_EQ(s.data_port, 6273);
  // An invalid debug value is not an error: a warning is logged and debug stays off.
  EXPECT_FALSE(s.debug);
  EXPECT_TRUE(s.metadata.enabled);
  EXPECT_EQ(s.metadata.aws, "169.254.169.254");
  EXPECT_EQ(s.metadata.gcp, "metadata.google.internal");
  EXPECT_EQ(util::log::Captured().back(),
            "bad value \"yes\" for \"debug\" (use \"0\" or \"1\"), will continue with \"0\" for now");
  agent::Settings t;
  // Accepted boundary values: interval 600, data port 65534 and metrics port 1.
  ASSERT_FALSE(read("server = 127.0.0.1\nreportinterval = 600\nport.agent-data = 65534\nport.agent-metrics = 1\n", &t));
  EXPECT_EQ(t.report_interval, std::chrono::seconds(600));
}

// Keys starting with "access_logs:" become groups named by the rest of the key, and an empty rest
// is allowed. Values are kept verbatim, commas included, and other keys are ignored. No groups at
// all logs one notice.
TEST_F(ConfigTest, AccessLogGroups) {
  cal::ConfigData data;
  data["access_logs:web"] = "/var/log/nginx/*.log, /x";
  data["access_logs:"] = "/y";
  data["other"] = "1";
  agent::Settings s;
  agent::InitAccessLogs(data, &s);
  EXPECT_EQ(s.access_logs,
            (std::map<std::string, std::string>{{"web", "/var/log/nginx/*.log, /x"}, {"", "/y"}}));
  agent::Settings none;
  agent::InitAccessLogs(cal::ConfigData(), &none);
  EXPECT_EQ(util::log::Captured().back(), "no access logs specified");
}

// Names of up to 255 characters made of letters, digits, hyphen, dot or underscore pass; 256
// characters, a blank or '<' fail.
TEST(AgentName, SharedNameRule) {
  EXPECT_TRUE(models::MatchesNamePattern("web-1.example_2"));
  EXPECT_TRUE(models::MatchesNamePattern(std::string(255, 'a')));
  EXPECT_FALSE(models::MatchesNamePattern(std::string(256, 'a')));
  EXPECT_FALSE(models::MatchesNamePattern("a b"));
  EXPECT_FALSE(models::MatchesNamePattern("a<b"));
}

}  // namespace
