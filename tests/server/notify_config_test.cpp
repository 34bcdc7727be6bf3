// The notify.* keys of server.cfg (the notifiers' outside addresses, their CA
// file, the web address of mails), the EC2 endpoint of cloud discovery and
// the test-only alerter interval.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "server/server_config.h"
#include "util/log.h"

namespace {

// Each test writes server.cfg into its own directory, named by process id and test name. read
// captures only the log lines printed during Read, so lines holds just what the config reader
// logged.
class NotifyConfig : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("korvane-notifycfg-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
    path_ = (dir_ / "server.cfg").string();
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // The temporary stream is flushed and closed at the end of the statement, before Read opens the
  // path. Each call overwrites the same file.
  util::Error read(const std::string& text, server::ServerConfig* cfg, std::vector<std::string>* lines) {
    std::ofstream(path_) << text;
    util::log::StartCapture();
    util::Error e = cfg->Read(path_);
    *lines = util::log::Captured();
    util::log::StopCapture();
    return e;
  }

  std::filesystem::path dir_;
  std::string path_;
};

TEST_F(NotifyConfig, DefaultsAreTheRealServices) {
  server::ServerConfig cfg;
  std::vector<std::string> lines;
  // An empty file gives every default. The CA file and the web address stay empty, and the alerter
  // interval is zero, a value the key itself refuses when it is given.
  ASSERT_FALSE(read("", &cfg, &lines));
  EXPECT_EQ(cfg.notify.HipChatHost, "api.hipchat.com");
  EXPECT_EQ(cfg.notify.SlackApiUrl, "https://api.slack.com/");
  EXPECT_EQ(cfg.notify.PagerDutyUrl, "https://events.pagerduty.com");
  EXPECT_EQ(cfg.notify.OpsGenieUrl, "https://api.opsgenie.com");
  EXPECT_EQ(cfg.notify.PushbulletUrl, "https://api.pushbullet.com");
  EXPECT_EQ(cfg.notify.CaFile, "");
  EXPECT_EQ(cfg.notify.WebUrl, "");
  EXPECT_EQ(cfg.AlerterIntervalForTest(), std::chrono::seconds(0));
  EXPECT_EQ(cfg.ec2Endpoint, "https://ec2.{region}.amazonaws.com");
}

TEST_F(NotifyConfig, GivenValuesAreTaken) {
  // The CA file must exist to be accepted. A file holding just 'pem' passes, so its content is not
  // parsed by this read.
  const std::string ca = (dir_ / "ca.pem").string();
  std::ofstream(ca) << "pem";
  server::ServerConfig cfg;
  std::vector<std::string> lines;
  // On failure the streamed message is the last captured line, which is the detail of the fault.
  ASSERT_FALSE(read("notify.hipchat.host = 127.0.0.1:8443\nnotify.slack.url = https://127.0.0.1:1/\n"
                    "notify.pagerduty.url = http://127.0.0.1:2\nnotify.opsgenie.url = https://127.0.0.1:3\n"
                    "notify.pushbullet.url = https://127.0.0.1:4/api\nnotify.cafile = " + ca + "\n"
                    "notify.weburl = https://korvane.example.com\ntest.alerter-interval = 2\n"
                    "aws.ec2.endpoint = http://127.0.0.1:5/{region}\n",
                    &cfg, &lines))
      << lines.back();
  EXPECT_EQ(cfg.notify.HipChatHost, "127.0.0.1:8443");
  EXPECT_EQ(cfg.notify.SlackApiUrl, "https://127.0.0.1:1/");
  EXPECT_EQ(cfg.notify.PagerDutyUrl, "http://127.0.0.1:2");
  EXPECT_EQ(cfg.notify.OpsGenieUrl, "https://127.0.0.1:3");
  EXPECT_EQ(cfg.notify.PushbulletUrl, "https://127.0.0.1:4/api");
  EXPECT_EQ(cfg.notify.CaFile, ca);
  EXPECT_EQ(cfg.notify.WebUrl, "https://korvane.example.com");
  EXPECT_EQ(cfg.AlerterIntervalForTest(), std::chrono::seconds(2));
  // The '{region}' placeholder is kept exactly as written and is not filled in when the file is
  // read.
  EXPECT_EQ(cfg.ec2Endpoint, "http://127.0.0.1:5/{region}");
}

TEST_F(NotifyConfig, BadValuesAreFatal) {
  struct Case {
    std::string text;
    std::string line;
  } cases[] = {
      {"notify.hipchat.host = https://h\n", "bad value \"https://h\" for \"notify.hipchat.host\": must be a host name with an optional port"},
      {"notify.hipchat.host =\n", "bad value \"\" for \"notify.hipchat.host\": must be a host name with an optional port"},
      {"notify.slack.url = file:///etc/passwd\n", "bad value \"file:///etc/passwd\" for \"notify.slack.url\": must be an http or https URL"},
      {"notify.pagerduty.url = events.pagerduty.com\n", "bad value \"events.pagerduty.com\" for \"notify.pagerduty.url\": must be an http or https URL"},
      {"notify.opsgenie.url = https://\n", "bad value \"https://\" for \"notify.opsgenie.url\": the URL has no host"},
      {"notify.weburl = ftp://x\n", "bad value \"ftp://x\" for \"notify.weburl\": must be an http or https URL"},
      {"aws.ec2.endpoint = ec2.{region}.amazonaws.com\n", "bad value \"ec2.{region}.amazonaws.com\" for \"aws.ec2.endpoint\": must be an http or https URL"},
      {"test.alerter-interval = 0\n", "bad value \"0\" for \"test.alerter-interval\": must be between 1 and 60 inclusive"},
      {"test.alerter-interval = x\n", "bad value \"x\" for \"test.alerter-interval\": must be between 1 and 60 inclusive"},
  };
  // Each case reads into a fresh config. Every bad value must fail the read with exactly two log
  // lines: the header naming the file, then the detail. For the alerter interval, a zero and a
  // non-number both give the same range message.
  for (const Case& c : cases) {
    server::ServerConfig cfg;
    std::vector<std::string> lines;
    EXPECT_TRUE(read(c.text, &cfg, &lines)) << c.text;
    ASSERT_EQ(lines.size(), 2u) << c.text;
    EXPECT_EQ(lines[0], "error in config file \"" + path_ + "\":");
    EXPECT_EQ(lines[1], c.line);
  }
  server::ServerConfig cfg;
  std::vector<std::string> lines;
  const std::string missing = (dir_ / "none.pem").string();
  // A CA path that cannot be opened is fatal too. Its detail carries the open error, with the path
  // repeated inside it.
  EXPECT_TRUE(read("notify.cafile = " + missing + "\n", &cfg, &lines));
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1], "cannot open CA file \"" + missing + "\": open " + missing + ": no such file or directory");
}

}  // namespace
