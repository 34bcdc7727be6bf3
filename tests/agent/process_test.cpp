// The real korvane-agent binary: options, exit statuses, configuration faults,
// and a foreground run against local receivers.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

#include "../common/temp_tree.h"
#include "../common/wait.h"
#include "agent/text.h"
#include "models/agent_reports.h"
#include "process.h"
#include "receivers.h"
#include "util/file.h"
#include "util/json.h"

namespace {

using namespace std::chrono_literals;
using agent_test::AgentProcess;
using agent_test::HttpAnswer;
using agent_test::HttpReceiver;
using agent_test::HttpRequest;
using agent_test::UdpReceiver;

// An install-like tree: <root>/usr/sbin is the working directory, so the
// agent finds ../../etc/korvane/agent.cfg and logs to ../../var/log/korvane.
class AgentTree : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(root_ + "/usr/sbin");
    std::filesystem::create_directories(root_ + "/etc/korvane");
  }
  void writeConfig(const std::string& text) { std::ofstream(root_ + "/etc/korvane/agent.cfg") << text; }
  std::string cwd() const { return root_ + "/usr/sbin"; }
  std::string logText(const std::string& suffix = "") const {
    std::string text;
    util::ReadFile(root_ + "/var/log/korvane/korvane-agent" + suffix + ".log", &text);
    return text;
  }
  std::vector<std::string> logLines(const std::string& suffix = "") const {
    std::vector<std::string> lines;
    const std::string text = logText(suffix);
    for (auto l : agent::SplitLines(text)) lines.emplace_back(l.size() > 27 ? l.substr(27) : l);
    return lines;
  }
  // Waits until the agent has logged its start, which it does only after
  // blocking every signal: from then on a signal is taken by its main loop
  // (or ignored), never by the default action of a process still starting.
  bool waitForStart(const std::string& suffix = "") const {
    return korvane_test::WaitUntil([&] { return logText(suffix).find(" starting: pid=") != std::string::npos; });
  }
  // Waits until the agent's first round of reports is over: its three
  // reports arrived, or the graphs and info reports did and the agent went
  // on to its next sampling pass (a debug run logs each pass's samples), as
  // it does when its instance probe got no answer in time.
  // (Requests from the first'th on.)
  bool reportRoundDone(const HttpReceiver& http, std::size_t first = 0) const {
    auto reports = [&] {
      const auto reqs = http.Requests();
      return std::count_if(reqs.begin() + static_cast<std::ptrdiff_t>(std::min(first, reqs.size())), reqs.end(),
                           isReport);
    };
    auto passes = [&] {
      const std::string text = logText();
      int n = 0;
      const std::string mark = " @ sys.mem.used = ";
      for (auto at = text.find(mark); at != std::string::npos; at = text.find(mark, at + 1)) ++n;
      return n;
    };
    return korvane_test::WaitUntil([&] { return reports() >= 3 || (reports() == 2 && passes() >= 2); }, 120s);
  }
  static bool isReport(const HttpRequest& r) { return r.path.starts_with("/api/v1/agent/"); }

  korvane_test::TempTree tree_{"korvane-agent-run"};
  const std::string root_ = tree_.Path();
};

TEST_F(AgentTree, VersionBannerWithoutLog) {
  AgentProcess p(cwd(), {"-f", "-v"});
  EXPECT_EQ(p.Wait(60s), 0);
  EXPECT_EQ(p.Stdout(), "Korvane server monitoring agent * 201902210530 *\n");
  EXPECT_FALSE(std::filesystem::exists(root_ + "/var/log/korvane"));
  // Without -f first the agent becomes a daemon: the banner goes to the null device.
  AgentProcess d(cwd(), {"-version"});
  EXPECT_EQ(d.Wait(60s), 0);
  EXPECT_EQ(d.Stdout(), "");
}

TEST_F(AgentTree, BadOptionsAndHelpExitWithTwo) {
  struct Case {
    std::vector<std::string> args;
    std::string want;
  } cases[] = {{{"-f", "-bogus"}, "flag provided but not defined: -bogus"},
               {{"-f", "-suffix"}, "flag needs an argument: -suffix"},
               {{"-f", "-h"}, "Usage of"}};
  for (const auto& c : cases) {
    AgentProcess p(cwd(), c.args);
    EXPECT_EQ(p.Wait(60s), 2) << c.want;
    EXPECT_NE(p.Stderr().find(c.want), std::string::npos) << p.Stderr();
    EXPECT_NE(p.Stderr().find("hostname suffix for testing"), std::string::npos) << c.want;
  }
}

TEST_F(AgentTree, ConfigurationFaultsExitWithThree) {
  const std::string cfg = "../../etc/korvane/agent.cfg";
  {
    AgentProcess p(cwd(), {"-f"});
    EXPECT_EQ(p.Wait(60s), 3);
    const std::string msg = "error reading config file \"" + cfg + "\": open " + cfg + ": no such file or directory";
    EXPECT_EQ(p.Stderr(), "korvane-agent: " + msg + "\n");
    auto lines = logLines();
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(lines[0], "--8<-----------------------------------------------------");
    EXPECT_EQ(lines[1].rfind("Korvane agent v1.12.1 starting: pid=", 0), 0u) << lines[1];
    EXPECT_NE(lines[1].find(", uid=" + std::to_string(getuid())), std::string::npos);
    EXPECT_EQ(lines.back(), msg);
  }
  struct Case {
    std::string config;
    std::string want;
  } cases[] = {
      {"name = x\n", "\"server\" must be specified in config file \"" + cfg + "\""},
      {"server = 127.0.0.1\nreportinterval = 19\n",
       "value of report interval (19) must be between 20 and 600 seconds in config file \"" + cfg + "\""},
      {"server = 127.0.0.1\nport.agent-data = 65535\n",
       "bad value (65535) for agent-data port in config file \"" + cfg + "\""},
      {"server = 127.0.0.1\nname = a b\n",
       "bad value \"a b\" for \"name\" in config file \"" + cfg + "\": max 32 chars, alnum, hyphen and dot only"},
      {"server = 127.0.0.1\nthis line has no equals sign\n",
       "error reading config file \"" + cfg + "\": " + cfg + ":2: syntax error"},
  };
  for (const auto& c : cases) {
    writeConfig(c.config);
    AgentProcess p(cwd(), {"-f"});
    EXPECT_EQ(p.Wait(60s), 3) << c.want;
    EXPECT_EQ(p.Stderr(), "korvane-agent: " + c.want + "\n");
    EXPECT_EQ(logLines().back(), c.want);
  }
}

TEST_F(AgentTree, UnopenableLogExitsWithOne) {
  std::ofstream(root_ + "/var") << "a file where the directory should be";
  AgentProcess p(cwd(), {"-f"});
  EXPECT_EQ(p.Wait(60s), 1);
  EXPECT_EQ(p.Stdout().rfind("korvane-agent: cannot open log file \"../../var/log/korvane/korvane-agent.log\": open "
                             "../../var/log/korvane/korvane-agent.log: not a directory",
                             0),
            0u)
      << p.Stdout();
}

TEST_F(AgentTree, StopDuringTheInitialDelay) {
  writeConfig("server = 127.0.0.1\nreportinterval = 600\nport.agent-metrics = 1\nport.agent-data = 1\n"
              "metadata.probe = 0\n");
  AgentProcess p(cwd(), {"-f", "-suffix", "-t"});
  ASSERT_TRUE(waitForStart("-t"));
  p.Signal(SIGHUP);  // ignored: the stop that follows is the usual one, exit status 0
  p.Signal(SIGUSR1);
  EXPECT_FALSE(p.Wait(0ms));
  p.Signal(SIGTERM);
  EXPECT_EQ(p.Wait(60s), 0);
  auto lines = logLines("-t");
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), "agent exiting");
  char host[256] = {0};
  gethostname(host, sizeof host - 1);
  EXPECT_NE(std::find(lines.begin(), lines.end(), std::string("updating agent name to [") + host + "-t]"),
            lines.end());
}

TEST_F(AgentTree, InterruptStopsAnAgentStartedWithInterruptIgnored) {
  // A shell's background job starts with SIGINT ignored; the agent still acts on it.
  writeConfig("server = 127.0.0.1\nreportinterval = 600\nport.agent-metrics = 1\nport.agent-data = 1\n"
              "metadata.probe = 0\n");
  struct sigaction ignore {}, old {};
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGINT, &ignore, &old);
  AgentProcess p(cwd(), {"-f"});
  sigaction(SIGINT, &old, nullptr);
  ASSERT_TRUE(waitForStart());
  p.Signal(SIGINT);
  EXPECT_EQ(p.Wait(60s), 0);
  EXPECT_EQ(logLines().back(), "agent exiting");
}

// A combined-format access-log line stamped at t (UTC).
std::string logLine(std::time_t t) {
  char stamp[64];
  struct tm tm {};
  gmtime_r(&t, &tm);
  strftime(stamp, sizeof stamp, "%d/%b/%Y:%H:%M:%S +0000", &tm);
  return fmt::format("127.0.0.9 - - [{}] \"GET / HTTP/1.1\" 200 512 \"-\" \"test\"\n", stamp);
}

// Reads a field of /proc/meminfo in bytes.
double meminfoBytes(const std::string& key) {
  std::string text;
  util::ReadFile("/proc/meminfo", &text);
  for (auto line : agent::SplitLines(text)) {
    auto f = agent::Fields(line);
    if (f.size() == 3 && f[0] == key) return std::stod(std::string(f[1])) * 1024;
  }
  return -1;
}

// The instance probe answered within its 15 ms: its answer goes out as the
// instance report, after the graphs and info reports. A loaded machine may
// miss the 15 ms (the agent then sends no instance report until its next
// report round), so the agent is started again until one run's probe was
// answered in time: up to 8 runs within a generous deadline. A slow run may
// also reach its second pass, whose reports go again when the host's disks,
// mounts or interfaces changed meanwhile (other tests mount file systems):
// the first round is what is looked at.
TEST_F(AgentTree, InstanceReportCarriesTheProbesAnswer) {
  UdpReceiver udp;
  HttpReceiver http([](const HttpRequest& r) {
    if (r.path == "/latest/meta-data/instance-id") return HttpAnswer{200, "OK", "i-0fake"};
    if (r.path.starts_with("/api/v1/agent/")) return HttpAnswer{200, "OK", "{}"};
    return HttpAnswer{404, "Not Found", ""};
  });
  const std::string local = "127.0.0.1:" + std::to_string(http.Port());
  writeConfig(fmt::format(
      "server = 127.0.0.1\nname = agent-under-test\nreportinterval = 20\nport.agent-metrics = {}\n"
      "port.agent-data = {}\nmetadata.aws = {}\nmetadata.digitalocean = {}\nmetadata.gcp = {}\ndebug = 1\n",
      udp.Port(), http.Port(), local, local, local));
  std::vector<HttpRequest> reports;
  auto answeredInTime = [&] { return reports.size() >= 3 && reports[2].path == "/api/v1/agent/instance"; };
  const auto deadline = std::chrono::steady_clock::now() + 5min;
  int runs = 0;
  while (!answeredInTime() && runs < 8 && std::chrono::steady_clock::now() < deadline) {
    std::filesystem::remove_all(root_ + "/var/log/korvane");
    const std::size_t before = http.Requests().size();
    AgentProcess p(cwd(), {"-f"});
    ++runs;
    ASSERT_TRUE(reportRoundDone(http, before)) << p.Stderr() << logText();
    p.Signal(SIGTERM);
    ASSERT_EQ(p.Wait(60s), 0) << logText();
    const auto reqs = http.Requests();
    reports.clear();
    std::copy_if(reqs.begin() + static_cast<std::ptrdiff_t>(before), reqs.end(), std::back_inserter(reports), isReport);
    ASSERT_GE(reports.size(), 2u);
  }
  ASSERT_TRUE(answeredInTime()) << runs << " runs";
  EXPECT_EQ(reports[0].path, "/api/v1/agent/graphs");
  EXPECT_EQ(reports[1].path, "/api/v1/agent/info");
  EXPECT_EQ(reports[2].path, "/api/v1/agent/instance");
  EXPECT_EQ(reports[2].body, R"({"source":"agent-under-test","instanceid":"i-0fake"})");
}

TEST_F(AgentTree, ForegroundRunSendsSamplesAndReports) {
  UdpReceiver udp;
  HttpReceiver http([](const HttpRequest& r) {
    if (r.path == "/latest/meta-data/instance-id") return HttpAnswer{200, "OK", "i-0fake"};
    if (r.path.starts_with("/api/v1/agent/")) return HttpAnswer{200, "OK", "{}"};
    return HttpAnswer{404, "Not Found", ""};
  });
  const std::string local = "127.0.0.1:" + std::to_string(http.Port());
  // One access-log line now and one a minute ago: whichever minute the first
  // access-log pass evaluates, exactly one of them lies in its window.
  const std::time_t now_t = std::time(nullptr);
  std::ofstream(root_ + "/access.log") << logLine(now_t - 60) << logLine(now_t);
  // A named pipe under the pattern is skipped, never waited on.
  ASSERT_EQ(::mkfifo((root_ + "/access-pipe.log").c_str(), 0644), 0);
  writeConfig(fmt::format(
      "server = 127.0.0.1\nname = agent-under-test\nreportinterval = 20\nport.agent-metrics = {}\n"
      "port.agent-data = {}\nmetadata.aws = {}\nmetadata.digitalocean = {}\nmetadata.gcp = {}\ndebug = 1\n"
      "access_logs:web = {}/access*.log\n",
      udp.Port(), http.Port(), local, local, local, root_));
  const double before_user = [] {
    std::string text;
    util::ReadFile("/proc/stat", &text);
    return std::stod(std::string(agent::Fields(agent::SplitLines(text)[0])[1]));
  }();
  AgentProcess p(cwd(), {"-f"});
  // The graphs and info reports, then the instance report when the instance
  // probe was answered within its 15 ms: a machine too busy for that sends
  // none this time (InstanceReportCarriesTheProbesAnswer sees it sent).
  ASSERT_TRUE(reportRoundDone(http)) << p.Stderr() << logText();
  p.Signal(SIGTERM);
  EXPECT_EQ(p.Wait(60s), 0);
  const auto lines = logLines();
  EXPECT_EQ(lines.back(), "agent exiting");
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "skipping " + root_ + "/access-pipe.log: not a regular file"), 1);

  std::vector<HttpRequest> reports;
  for (const auto& r : http.Requests()) {
    if (isReport(r)) reports.push_back(r);
  }
  ASSERT_GE(reports.size(), 2u);
  ASSERT_LE(reports.size(), 3u);
  EXPECT_EQ(reports[0].path, "/api/v1/agent/graphs");
  EXPECT_EQ(reports[1].path, "/api/v1/agent/info");
  models::AgentReport graphs;
  ASSERT_FALSE(util::json::Decode(reports[0].body, &graphs));
  EXPECT_EQ(graphs.Source, "agent-under-test");
  ASSERT_GE(graphs.Graphs.size(), 5u);
  EXPECT_EQ(graphs.Graphs[0].Name, "Load Average");
  EXPECT_TRUE(graphs.IsValid(false));
  models::AgentSourceInfoReport info;
  ASSERT_FALSE(util::json::Decode(reports[1].body, &info));
  EXPECT_EQ(info.Source, "agent-under-test");
  EXPECT_EQ(info.Info.Version, 1);
  EXPECT_EQ(info.Info.AgentVersion, "1.12.1");
  ASSERT_TRUE(info.Info.ServerInfo);
  EXPECT_FALSE(info.Info.ServerInfo->Hostname.empty());
  if (reports.size() == 3) {
    EXPECT_EQ(reports[2].path, "/api/v1/agent/instance");
    EXPECT_EQ(reports[2].body, R"({"source":"agent-under-test","instanceid":"i-0fake"})");
  }

  // Samples: every datagram decodes, under the agent name, with host values.
  auto got = udp.Received();
  std::map<std::string, agent_test::Datagram> by_metric;
  for (const auto& d : got) {
    ASSERT_FALSE(d.metric.empty()) << "undecodable datagram of " << d.bytes.size() << " bytes";
    EXPECT_EQ(d.source, "agent-under-test");
    by_metric[d.metric] = d;
  }
  for (const char* m : {"sys.mem.used", "sys.mem.free", "sys.os.loadavg", "sys.cpu.user", "sys.cpu.idle",
                        "sys.os.procs.running", "sys.os.procs.sleeping", "sys.net.tcp.listening"}) {
    EXPECT_EQ(by_metric.count(m), 1u) << m;
  }
  const double total = meminfoBytes("MemTotal:");
  EXPECT_GT(by_metric["sys.mem.free"].value, 0);
  EXPECT_LT(by_metric["sys.mem.free"].value, total);
  EXPECT_NEAR(by_metric["sys.mem.free"].value + by_metric["sys.mem.used"].value + by_metric["sys.mem.cached"].value +
                  by_metric["sys.mem.buffers"].value,
              total, 1024);
  EXPECT_GE(by_metric["sys.cpu.user"].value, before_user / static_cast<double>(sysconf(_SC_CLK_TCK)));
  auto now = static_cast<std::uint64_t>(time(nullptr));
  EXPECT_LE(by_metric["sys.os.loadavg"].at, now);
  EXPECT_GT(by_metric["sys.os.loadavg"].at, now - 120);
  // Graph objects match what was sampled: every interface got its samples.
  for (const auto& g : graphs.Graphs) {
    for (const auto& m : g.Metrics) {
      if (m.Metric.starts_with("sys.net.rx.bytes:")) { EXPECT_EQ(by_metric.count(m.Metric), 1u) << m.Metric; }
    }
  }
  // The first access-log pass ran before the first graphs report.
  EXPECT_EQ(by_metric["httpd.requests.permin:web"].value, 1);
  EXPECT_EQ(by_metric["httpd.sentbytes.permin:web"].value, 512);
  EXPECT_EQ(by_metric["httpd.response.2xx:web"].value, 1);
  EXPECT_EQ(by_metric["httpd.requests.permin:web"].at % 60, 0u);
  EXPECT_EQ(graphs.Graphs.back().Name, "HTTP Sent Per Second (web)");
  // Debug lines of the samples were logged.
  EXPECT_NE(logText().find(" @ sys.mem.free = "), std::string::npos);
}

}  // namespace
