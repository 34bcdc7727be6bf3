/*
 * Checks how ServerConfig::Read turns server.cfg text into settings, captured log lines and a
 * returned error. Each test writes the text into a temporary tree, reads it with the log captured,
 * then compares accessors and the exact lines. Three kinds of fault appear: a fatal one returns an
 * error and logs a header plus a detail line; a syntax error from the line reader returns an error
 * and logs one line with no header; a warning logs under a header, falls back to a default and
 * lets the read succeed. A missing file is no fault and keeps every default.
 */
#include "server/server_config.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "../common/temp_tree.h"
#include "util/log.h"

namespace {

// tree_ is declared before dir_ and path_, so it is built first and both can be taken from it.
// Moving it below them would read a tree not yet built.
class ServerConfigFile : public ::testing::Test {
 protected:
  // Reads text as server.cfg; returns the error and the log lines.
  util::Error read(const std::string& text, server::ServerConfig* cfg, std::vector<std::string>* lines) {
    // Each call overwrites the same file, so every case in a loop is read on its own.
    std::ofstream(path_) << text;
    util::log::StartCapture();
    util::Error e = cfg->Read(path_);
    *lines = util::log::Captured();
    util::log::StopCapture();
    return e;
  }

  // Two headers are used. Faults in listen, retention, htpasswd, maxfreq and api.enable print h1.
  // The smtp server and from checks, and all warnings, print h2, which lacks the word 'error'.
  std::string h1() const { return "error in config file \"" + path_ + "\":"; }
  std::string h2() const { return "in config file \"" + path_ + "\":"; }

  korvane_test::TempTree tree_{"korvane-srvcfg"};
  const std::filesystem::path dir_{tree_.Path()};
  const std::string path_ = tree_.File("server.cfg");
};

TEST_F(ServerConfigFile, MissingFileMeansEveryDefault) {
  server::ServerConfig cfg;
  // Capture starts before Read so that the single notice about the missing file is kept.
  util::log::StartCapture();
  const std::string missing = (dir_ / "none.cfg").string();
  EXPECT_FALSE(cfg.Read(missing));
  auto lines = util::log::Captured();
  util::log::StopCapture();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "unable to stat config file [" + missing + "], using defaults");
  EXPECT_EQ(cfg.UiTcp(), "0.0.0.0:8080");
  EXPECT_EQ(cfg.ApiTcp(), "0.0.0.0:6273");
  EXPECT_EQ(cfg.AgentUdp(), "0.0.0.0:6273");
  EXPECT_EQ(cfg.RetentionDays(), 180u);
  EXPECT_EQ(cfg.IdleTimeout(), std::chrono::seconds(120));
  EXPECT_EQ(cfg.Htpasswd(), "");
  EXPECT_FALSE(cfg.Debug());
  EXPECT_FALSE(cfg.ApiEnable());
  EXPECT_FALSE(cfg.mail.IsEnabled());
  EXPECT_EQ(cfg.mail.MaxFreq, 5u);
}

// Fatal faults: the header, the detail line and the returned error.
TEST_F(ServerConfigFile, FatalFaultsGiveTheirExactTexts) {
  // h1Header picks which header precedes the detail. error, when not empty, must equal the
  // returned message exactly.
  struct Case {
    std::string text;
    bool h1Header;
    std::string detail;
    std::string error;  // empty: only checked to be an error
  } cases[] = {
      {"listen.web-ui = nocolon\n", true,
       "bad value \"nocolon\" for \"listen.web-ui\": address nocolon: missing port in address", ""},
      {"listen.agent-metrics = 1.2.3.4:99999\n", true,
       "bad value \"1.2.3.4:99999\" for \"listen.agent-metrics\": address 99999: invalid port", ""},
      {"listen.agent-data = ::1:80\n", true,
       "bad value \"::1:80\" for \"listen.agent-data\": address ::1:80: too many colons in address", ""},
      {"listen.idle-timeout = 2m\n", true,
       "bad value \"2m\" for \"listen.idle-timeout\": parsing \"2m\": invalid syntax", ""},
      {"listen.idle-timeout = 0\n", true,
       "bad value \"0\" for \"listen.idle-timeout\": must be between 1 and 86400 inclusive", "value out of range"},
      {"listen.idle-timeout = 86401\n", true,
       "bad value \"86401\" for \"listen.idle-timeout\": must be between 1 and 86400 inclusive",
       "value out of range"},
      {"retention = abc\n", true, "bad value \"abc\" for \"retention\": parsing \"abc\": invalid syntax", ""},
      {"retention = -5\n", true, "bad value \"-5\" for \"retention\": parsing \"-5\": invalid syntax", ""},
      {"retention = 0\n", true, "bad value \"0\" for \"retention\": must be between 1 and 3650 inclusive",
       "value out of range"},
      {"retention = 3651\n", true, "bad value \"3651\" for \"retention\": must be between 1 and 3650 inclusive",
       "value out of range"},
      {"htpasswd = /nonexistent/users\n", true,
       "cannot open htpasswd file \"/nonexistent/users\": open /nonexistent/users: no such file or directory", ""},
      {"email.smtpserver = mail:abc\nemail.from = a@b.c\n", false,
       "bad port \"abc\" in \"email.smtpserver\" of \"mail:abc\": parsing \"abc\": invalid syntax", "bad port"},
      {"email.smtpserver = mail:65535\nemail.from = a@b.c\n", false,
       "bad value for port \"65535\" in \"email.smtpserver\" of \"mail:65535\"", "bad port"},
      {"email.smtpserver = mail:0\nemail.from = a@b.c\n", false,
       "bad value for port \"0\" in \"email.smtpserver\" of \"mail:0\"", "bad port"},
      {"email.smtpserver = [::1]\nemail.from = a@b.c\n", false,
       "bad port \"1]\" in \"email.smtpserver\" of \"[::1]\": parsing \"1]\": invalid syntax", "bad port"},
      {"email.smtpserver = mail\n", false, "from address needs to be set with \"email.from\"",
       "\"email.from\" required"},
      {"email.smtpserver =\n", false, "from address needs to be set with \"email.from\"", "\"email.from\" required"},
      {"email.smtpserver = mail\nemail.from = not an address\n", false,
       "bad value \"not an address\" for \"email.from\": mail: no angle-addr", ""},
      {"email.smtpserver = mail\nemail.from = a@b.c\nemail.maxfreq = x\n", true,
       "bad value \"x\" for \"email.maxfreq\": parsing \"x\": invalid syntax", ""},
      {"email.smtpserver = mail\nemail.from = a@b.c\nemail.maxfreq = 1441\n", true,
       "bad value \"1441\" for \"email.maxfreq\": should be between 1 and 1440 inclusive", "value out of range"},
      {"api.enable = true\n", true, "bad value \"true\" for \"api.enable\": use \"0\" or \"1\"",
       "bad value for api.enable"},
  };
  // Each case reads into a fresh config, so no value from an earlier case carries over.
  for (const auto& c : cases) {
    server::ServerConfig cfg;
    std::vector<std::string> lines;
    util::Error e = read(c.text, &cfg, &lines);
    ASSERT_TRUE(e) << c.text;
    // The returned message can be far shorter than the logged detail, for example 'value out of
    // range' for any bound. Only the cases that give one compare it.
    if (!c.error.empty()) {
      EXPECT_EQ(e.Message(), c.error) << c.text;
    }
    ASSERT_EQ(lines.size(), 2u) << c.text;
    EXPECT_EQ(lines[0], c.h1Header ? h1() : h2()) << c.text;
    EXPECT_EQ(lines[1], c.detail) << c.text;
  }
}

TEST_F(ServerConfigFile, ReaderErrorsAreFatal) {
  server::ServerConfig cfg;
  std::vector<std::string> lines;
  util::Error e = read("debug = 1\nbroken line\n", &cfg, &lines);
  EXPECT_EQ(e.Message(), path_ + ":2: syntax error");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "config: error parsing line 2 [broken line]");
}

// Warnings: logged, a default used, reading goes on.
TEST_F(ServerConfigFile, WarningsKeepGoing) {
  // An empty details list means no header is expected either.
  struct Case {
    std::string text;
    std::vector<std::string> details;
  } cases[] = {
      {"debug = yes\n", {"bad value \"yes\" for \"debug\" (use \"0\" or \"1\"), will continue with \"0\" now"}},
      {"email.username = bob\n", {"ignoring \"email.username\" because \"email.smtpserver\" is not set"}},
      {"email.password = secret\n", {"ignoring \"email.password\" because \"email.smtpserver\" is not set"}},
      {"email.from = a@b.c\n", {"ignoring \"email.from\" because \"email.smtpserver\" is not set"}},
      {"email.tlswrapper = 1\n", {"ignoring \"email.tlswrapper\" because \"email.smtpserver\" is not set"}},
      {"email.maxfreq = 9\n", {"ignoring \"email.maxfreq\" because \"email.smtpserver\" is not set"}},
      {"email.smtpserver = m\nemail.from = a@b.c\nemail.tlswrapper = maybe\n",
       {"unknown value \"maybe\" for \"email.tlswrapper\"", "defaulting to email.tlswrapper = no"}},
      {"email.username =\nemail.password =\n", {}},
  };
  for (const auto& c : cases) {
    server::ServerConfig cfg;
    std::vector<std::string> lines;
    EXPECT_FALSE(read(c.text, &cfg, &lines)) << c.text;
    std::vector<std::string> want;
    // The header appears only when at least one detail is logged. The empty username and password
    // case therefore expects no lines at all.
    if (!c.details.empty()) want.push_back(h2());
    want.insert(want.end(), c.details.begin(), c.details.end());
    EXPECT_EQ(lines, want) << c.text;
    // Each warning falls back to defaults that leave debug and the TLS wrapper off. For 'debug =
    // yes' this is the promised fallback to '0'.
    EXPECT_FALSE(cfg.Debug()) << c.text;
    EXPECT_FALSE(cfg.mail.TlsWrapperMode) << c.text;
  }
}

// The cases trace the server split and the from parse. No port gives 25, a bracketed IPv6 host
// loses its brackets, and 'mail:+25' is read as port 25. A bare address takes the name 'Korvane',
// and a quoted display name keeps its comma.
TEST_F(ServerConfigFile, MailSettings) {
  struct Case {
    std::string smtp;
    std::string from;
    std::string host;
    std::uint16_t port;
    std::string name;
    std::string address;
  } cases[] = {
      {"mail.example.com:587", "alerts@example.com", "mail.example.com", 587, "Korvane", "alerts@example.com"},
      {"mail.example.com", "Ops <ops@example.com>", "mail.example.com", 25, "Ops", "ops@example.com"},
      {"[::1]:2525", "\"Night, Shift\" <n@example.com>", "::1", 2525, "Night, Shift", "n@example.com"},
      {"mail:+25", "a@b.c", "mail", 25, "Korvane", "a@b.c"},
  };
  for (const auto& c : cases) {
    server::ServerConfig cfg;
    std::vector<std::string> lines;
    // The other mail keys are the same in every case, with maxfreq at its upper bound of 1440. So
    // each case also shows those values are taken without any warning.
    const std::string text = "email.smtpserver = " + c.smtp + "\nemail.from = " + c.from +
                             "\nemail.username = u\nemail.password = p\nemail.tlswrapper = yes\nemail.maxfreq = 1440\n";
    ASSERT_FALSE(read(text, &cfg, &lines)) << c.smtp;
    EXPECT_TRUE(lines.empty()) << c.smtp;
    EXPECT_TRUE(cfg.mail.IsEnabled());
    EXPECT_EQ(cfg.mail.ServerName, c.host);
    EXPECT_EQ(cfg.mail.ServerPort, c.port);
    EXPECT_EQ(cfg.mail.From.Name, c.name);
    EXPECT_EQ(cfg.mail.From.Address, c.address);
    EXPECT_EQ(cfg.mail.Username, "u");
    EXPECT_EQ(cfg.mail.Password, "p");
    EXPECT_TRUE(cfg.mail.TlsWrapperMode);
    EXPECT_EQ(cfg.mail.MaxFreq, 1440u);
  }
}

// An empty smtp server is enough to make the from address required and checked. Mail still stays
// off, and the port keeps its default of 25.
TEST_F(ServerConfigFile, EmptySmtpServerSwitchesChecksOnButLeavesMailOff) {
  server::ServerConfig cfg;
  std::vector<std::string> lines;
  ASSERT_FALSE(read("email.smtpserver =\nemail.from = a@b.c\n", &cfg, &lines));
  EXPECT_FALSE(cfg.mail.IsEnabled());
  EXPECT_EQ(cfg.mail.ServerPort, 25);
}

TEST_F(ServerConfigFile, AccessorsReadTheCheckedMap) {
  server::ServerConfig cfg;
  std::vector<std::string> lines;
  const std::string users = (dir_ / "users").string();
  std::ofstream(users) << "";
  ASSERT_FALSE(read("listen.web-ui =\nlisten.agent-metrics = 127.0.0.1:7000\nlisten.agent-data = \"[::1]:7001\"\n"
                    "listen.idle-timeout = 30\nretention = 3650\nretention = 30\ndebug = 1\napi.enable = yes\n"
                    "htpasswd = " + users +
                        "\nunknown.key = whatever\n",
                    &cfg, &lines));
  EXPECT_TRUE(lines.empty());
  EXPECT_EQ(cfg.UiTcp(), "");
  // listen.agent-metrics feeds AgentUdp and listen.agent-data feeds ApiTcp, so the two values swap
  // names here.
  EXPECT_EQ(cfg.AgentUdp(), "127.0.0.1:7000");
  EXPECT_EQ(cfg.ApiTcp(), "[::1]:7001");
  EXPECT_EQ(cfg.RetentionDays(), 30u);
  EXPECT_EQ(cfg.IdleTimeout(), std::chrono::seconds(30));
  EXPECT_TRUE(cfg.Debug());
  EXPECT_TRUE(cfg.ApiEnable());
  EXPECT_EQ(cfg.Htpasswd(), users);
}

}  // namespace
