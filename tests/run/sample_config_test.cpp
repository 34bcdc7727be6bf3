// The sample configurations etc/korvane/server.cfg and agent.cfg tell the
// truth: they list every key; each "#key = value" line, uncommented, changes
// nothing, because its value is the default the programs use; each
// "# Example: key = value" line, uncommented, is accepted.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>

#include "agent/config.h"
#include "server/server_config.h"
#include "util/log.h"

namespace {

namespace fs = std::filesystem;

// Reads the whole sample from the source tree. If the file cannot be opened, nothing is copied and
// the result is an empty string, so the tests below fail on missing keys and not here.
std::string readSample(const char* name) {
  std::ifstream in(std::string(KORVANE_SOURCE_DIR) + "/etc/korvane/" + name);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The sample with its default lines or its example lines made live; an
// example whose key is in skip stays a comment.
std::string uncomment(const std::string& sample, bool examples, const std::string& skip = "") {
  // A default line is a '#' directly followed by a key that starts with a letter, then '='. The
  // capture drops only the '#', so '#key = value' becomes 'key = value'. A '# Example:' line never
  // matches, because a space follows its '#'.
  static const std::regex kDefault(R"(^#([A-Za-z][\w.:-]*[ \t]*=.*)$)");
  // Group 1 is everything after the marker, and group 2 is the key, which ends at the first space
  // or '='. So '# Example: htpasswd = /x' gives the line 'htpasswd = /x' and the key 'htpasswd'.
  static const std::regex kExample(R"(^# Example: (([^ =]+).*)$)");
  std::istringstream in(sample);
  std::string out, line;
  std::smatch m;
  // Only one kind of line is made live in a call. Every other line, plain comments included, is
  // copied unchanged, so the rest of the text parses as the sample does.
  while (std::getline(in, line)) {
    if (!examples && std::regex_match(line, m, kDefault)) line = m[1];
    // Group 2 holds at least one character, so the default empty skip never equals it and every
    // example is made live.
    if (examples && std::regex_match(line, m, kExample) && m[2] != skip) line = m[1];
    out += line + "\n";
  }
  return out;
}

// The keys shown in default lines and in example lines.
std::set<std::string> listedKeys(const std::string& sample) {
  // One pattern serves both line kinds through the optional marker. The lazy key leaves blanks
  // before '=' outside the group, so '#debug = 0' and '# Example: debug=1' both give 'debug'. A
  // '#' followed by prose does not match.
  static const std::regex kKey(R"(^#(?: Example: )?([A-Za-z][\w.:-]*?)[ \t]*=)");
  std::set<std::string> keys;
  std::istringstream in(sample);
  std::string line;
  std::smatch m;
  while (std::getline(in, line)) {
    // The set keeps a key once even when it appears both as a default and as an example.
    if (std::regex_search(line, m, kKey)) keys.insert(m[1]);
  }
  return keys;
}

// Each test gets its own directory, named by process id and test name, so concurrent runs never
// share sample.cfg. The log is captured for the whole test.
class SampleConfig : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("korvane-sample-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_);
    util::log::StartCapture();
  }
  void TearDown() override {
    util::log::StopCapture();
    fs::remove_all(dir_);
  }

  // Every call overwrites the same sample.cfg. The temporary stream is closed at the end of the
  // statement, before the path is returned.
  std::string write(const std::string& text) {
    const std::string path = (dir_ / "sample.cfg").string();
    std::ofstream(path) << text;
    return path;
  }

  util::Error readServer(const std::string& text, server::ServerConfig* cfg) { return cfg->Read(write(text)); }

  // The lookup returns an empty error for any name, so no name in a sample is looked up for real.
  // Access logs are set up only after a read without error.
  util::Error readAgent(const std::string& text, cal::ConfigData* data, agent::Settings* s) {
    auto noLookup = [](const std::string&) { return util::Error(); };
    util::Error e = agent::ReadConfigFile(write(text), data, s, noLookup);
    if (!e) agent::InitAccessLogs(*data, s);
    return e;
  }

  fs::path dir_;
};

// Comparing whole sets catches both a key the sample leaves out and a key the sample lists that is
// not expected here.
TEST_F(SampleConfig, ListsEveryKey) {
  const std::set<std::string> server{"listen.web-ui",  "listen.agent-metrics", "listen.agent-data",
                                     "listen.idle-timeout", "retention",
                                     "htpasswd",       "debug",                "email.smtpserver",  "email.username",
                                     "email.password", "email.from",           "email.tlswrapper",  "email.maxfreq",
                                     "api.enable",     "notify.hipchat.host",  "notify.slack.url",  "notify.pagerduty.url",
                                     "notify.opsgenie.url", "notify.pushbullet.url", "notify.cafile", "notify.weburl",
                                     "aws.ec2.endpoint"};
  const std::set<std::string> agent{"server",           "name",
                                    "reportinterval",   "port.agent-metrics",
                                    "port.agent-data",  "filter.interfaces",
                                    "disks.whitelist",  "fs.blacklist",
                                    "debug",            "access_logs:web",
                                    "metadata.probe",   "metadata.aws",
                                    "metadata.digitalocean", "metadata.gcp"};
  EXPECT_EQ(listedKeys(readSample("server.cfg")), server);
  EXPECT_EQ(listedKeys(readSample("agent.cfg")), agent);
}

TEST_F(SampleConfig, ServerDefaultLinesAreTheDefaults) {
  server::ServerConfig none, sample;
  // Reading a path that does not exist succeeds and keeps every default, which gives the reference
  // values.
  ASSERT_FALSE(none.Read((dir_ / "missing.cfg").string()));
  ASSERT_FALSE(readServer(uncomment(readSample("server.cfg"), false), &sample));
  EXPECT_EQ(sample.UiTcp(), none.UiTcp());
  EXPECT_EQ(sample.ApiTcp(), none.ApiTcp());
  EXPECT_EQ(sample.AgentUdp(), none.AgentUdp());
  EXPECT_EQ(sample.IdleTimeout(), none.IdleTimeout());
  EXPECT_EQ(sample.RetentionDays(), none.RetentionDays());
  EXPECT_EQ(sample.Htpasswd(), none.Htpasswd());
  EXPECT_EQ(sample.Debug(), none.Debug());
  EXPECT_EQ(sample.ApiEnable(), none.ApiEnable());
  EXPECT_EQ(sample.mail.IsEnabled(), none.mail.IsEnabled());
  EXPECT_EQ(sample.mail.ServerPort, none.mail.ServerPort);
  EXPECT_EQ(sample.mail.Username, none.mail.Username);
  EXPECT_EQ(sample.mail.Password, none.mail.Password);
  EXPECT_EQ(sample.mail.From, none.mail.From);
  EXPECT_EQ(sample.mail.TlsWrapperMode, none.mail.TlsWrapperMode);
  EXPECT_EQ(sample.mail.MaxFreq, none.mail.MaxFreq);
  EXPECT_EQ(sample.ec2Endpoint, none.ec2Endpoint);
}

TEST_F(SampleConfig, ServerExampleLinesAreAccepted) {
  // The example htpasswd file does not exist here.
  server::ServerConfig cfg;
  // The htpasswd example stays a comment because a named htpasswd file that cannot be opened is
  // fatal for the server config.
  ASSERT_FALSE(readServer(uncomment(readSample("server.cfg"), true, "htpasswd"), &cfg));
  EXPECT_TRUE(cfg.mail.IsEnabled());
  EXPECT_FALSE(cfg.mail.From.Address.empty());
}

TEST_F(SampleConfig, AgentDefaultLinesAreTheDefaults) {
  cal::ConfigData noneData, sampleData;
  agent::Settings none, sample;
  // Both readings start from the same server line, so only the sample's default lines differ
  // between the two results.
  ASSERT_FALSE(readAgent("server = 127.0.0.1\n", &noneData, &none));
  ASSERT_FALSE(readAgent("server = 127.0.0.1\n" + uncomment(readSample("agent.cfg"), false), &sampleData, &sample));
  EXPECT_EQ(sample.name, none.name);
  EXPECT_EQ(sample.report_interval, none.report_interval);
  EXPECT_EQ(sample.metrics_port, none.metrics_port);
  EXPECT_EQ(sample.data_port, none.data_port);
  EXPECT_EQ(sample.interface_filter.has_value(), none.interface_filter.has_value());
  EXPECT_EQ(sample.fs_blacklist.has_value(), none.fs_blacklist.has_value());
  std::string whitelist;
  // The whitelist is checked through the raw config data against the programs' constant, not
  // through the settings.
  ASSERT_TRUE(sampleData.Get("disks.whitelist", &whitelist));
  EXPECT_EQ(whitelist, agent::kDefaultDiskWhitelist);
  EXPECT_EQ(sample.debug, none.debug);
  EXPECT_EQ(sample.metadata.enabled, none.metadata.enabled);
  EXPECT_EQ(sample.metadata.aws, none.metadata.aws);
  EXPECT_EQ(sample.metadata.digitalocean, none.metadata.digitalocean);
  EXPECT_EQ(sample.metadata.gcp, none.metadata.gcp);
  EXPECT_EQ(sample.access_logs, none.access_logs);
}

TEST_F(SampleConfig, AgentExampleLinesAreAccepted) {
  cal::ConfigData data;
  agent::Settings s;
  ASSERT_FALSE(readAgent(uncomment(readSample("agent.cfg"), true), &data, &s));
  EXPECT_FALSE(s.server.empty());
  EXPECT_TRUE(s.interface_filter.has_value());
  EXPECT_TRUE(s.fs_blacklist.has_value());
  EXPECT_EQ(s.access_logs.size(), 1u);
}

}  // namespace
