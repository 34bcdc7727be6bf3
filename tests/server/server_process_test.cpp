// Runs the real korvane-server in a temporary install tree and checks its
// start, signal handling, stop order and exit statuses from the outside.
#include <linux/capability.h>
#include <sys/prctl.h>

#include "../common/server_tree.h"

namespace {

using korvane_test::ServerTree;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

class ServerProcess : public ServerTree {
 protected:
  // Starts the server without waiting for anything.
  void run() { launch({"-f"}); }
};

const std::vector<std::string> kStopLines = {
    "main: exit sequence starting",
    "datadeleter: stop requested",
    "datadeleter: stopped successfully",
    "serviceAgent: stop requested",
    "serviceAgent: stopped successfully",
    "sgfetcher: stop requested",
    "sgfetcher: stopped successfully",
    "alerter: stop requested",
    "alerter: stopped successfully",
    "udp: stopping UDP server",
    "udp: stopped successfully",
    "web: stop requested",
    "web: waiting for in-flight requests to finish processing",
    "web: stopped successfully",
    "dal: stop requested",
    "dal: disabling further requests",
    "dal: stopped sucessfully",
    "log closed, goodbye",
};

// The stop lines appear in this relative order (other lines may sit between them).
void expectInOrder(const std::vector<std::string>& lines, const std::vector<std::string>& want) {
  std::size_t at = 0;
  for (const auto& w : want) {
    while (at < lines.size() && lines[at] != w) at++;
    ASSERT_LT(at, lines.size()) << "missing or out of order: " << w;
  }
}

TEST_F(ServerProcess, StartsLogsAndStopsInOrderOnTerm) {
  for (int sig : {SIGTERM, SIGINT}) {
    writeConfig();
    run();
    ASSERT_TRUE(waitForLog("datadeleter: started")) << log();
    readPorts();
    // Other signals change nothing and log nothing: they are sent before the
    // stop signal, and the stop that follows is the usual one.
    const std::size_t before = log().size();
    for (int ignored : {SIGHUP, SIGUSR1, SIGPIPE, SIGUSR2}) ::kill(pid_, ignored);
    ::kill(pid_, sig);
    EXPECT_EQ(wait(), 0);
    const std::string after = log().substr(before);
    EXPECT_EQ(after.substr(std::min<std::size_t>(27, after.size()), after.find('\n') - 27),
              "main: exit sequence starting")
        << after;

    auto lines = logLines();
    ASSERT_GE(lines.size(), 3u);
    std::ifstream in(root_ / "var/log/korvane/korvane-server.log");
    std::string first;
    std::getline(in, first);
    EXPECT_EQ(first.size(), 27u + 57u);
    EXPECT_EQ(lines[0], "--8<-----------------------------------------------------");
    EXPECT_EQ(lines[1].rfind("Korvane server v1.12.1 starting: pid=", 0), 0u) << lines[1];
    // Asked for port 0, each listener logs the port it got.
    expectInOrder(lines, {"dal: started", "web: listening on 127.0.0.1:" + std::to_string(uiPort_) + " (web ui)",
                          "web: listening on 127.0.0.1:" + std::to_string(dataPort_) + " (agent data api)",
                          "web: started", "udp: started, listening on 127.0.0.1:" + std::to_string(udpPort_),
                          "alerter: started, will check for alerts every 1m0s",
                          "sgfetcher: started, will fetch every 10m0s after 1m0s", "serviceAgent: started",
                          "datadeleter: started, retain=180 days, will clean every 10m0s after 5m0s"});
    expectInOrder(lines, kStopLines);
    EXPECT_EQ(lines.back(), "log closed, goodbye");
    std::filesystem::remove(root_ / "var/log/korvane/korvane-server.log");
  }
}

TEST_F(ServerProcess, LogPrefixIsLocalDateAndMicroseconds) {
  writeConfig("debug = 1\n");
  run();
  ASSERT_TRUE(waitForLog("datadeleter: started"));
  ::kill(pid_, SIGTERM);
  EXPECT_EQ(wait(), 0);
  std::istringstream in(log());
  std::string line;
  while (std::getline(in, line)) {
    ASSERT_GE(line.size(), 27u);
    for (std::size_t i : {4u, 7u}) EXPECT_EQ(line[i], '/') << line;
    EXPECT_EQ(line[10], ' ') << line;
    EXPECT_EQ(line[19], '.') << line;
    EXPECT_EQ(line[26], ' ') << line;
  }
  EXPECT_NE(log().find("debug mode enabled"), std::string::npos);
}

TEST_F(ServerProcess, UnopenableLogFileExitsOne) {
  writeConfig();
  // A directory where the log file should be cannot be opened for writing.
  std::filesystem::create_directories(root_ / "var/log/korvane/korvane-server.log");
  run();
  EXPECT_EQ(wait(), 1);
  std::ifstream in(root_ / "stdout.txt");
  std::string out((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(out,
            "korvane-server: cannot open log file \"../../var/log/korvane/korvane-server.log\": open "
            "../../var/log/korvane/korvane-server.log: is a directory\n");
}

TEST_F(ServerProcess, ConfigFaultExitsOneAfterGoodbye) {
  writeConfig("retention = 0\n");
  run();
  EXPECT_EQ(wait(), 1);
  auto lines = logLines();
  ASSERT_EQ(lines.size(), 5u) << log();
  EXPECT_EQ(lines[2], "error in config file \"../../etc/korvane/server.cfg\":");
  EXPECT_EQ(lines[3], "bad value \"0\" for \"retention\": must be between 1 and 3650 inclusive");
  EXPECT_EQ(lines[4], "log closed, goodbye");
}

// Root may write any file whatever its mode. Dropped from the bounding set,
// the capabilities that allow it stay dropped across exec, so the server then
// meets the files' modes like any user. A child that cannot drop them ends
// with status 126.
void withoutFileOverride() {
  if (::geteuid() != 0) return;
  for (int cap : {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH}) {
    if (::prctl(PR_CAPBSET_DROP, cap, 0, 0, 0) != 0) ::_exit(126);
  }
}

// A database file the server cannot write refuses the start with one line
// naming it, before any database is opened (so SQLite creates no read-only
// -shm that would outlive the mistake); once mended, the server starts.
TEST_F(ServerProcess, UnwritableDatabaseFilesRefuseTheStart) {
  inChild_ = withoutFileOverride;
  const fs::path db = root_ / "var/lib/korvane/db";
  struct Case {
    const char* file;  // made read-only; "" for the directory
    const char* named;
  } cases[] = {{"main.db", "main.db"},           {"main.db-wal", "main.db-wal"}, {"main.db-shm", "main.db-shm"},
               {"alert.db", "alert.db"},         {"alert.db-wal", "alert.db-wal"}, {"alert.db-shm", "alert.db-shm"},
               {"", "main.db"}};
  writeConfig();
  for (const Case& c : cases) {
    for (const auto& e : fs::directory_iterator(db)) fs::remove(e.path());
    writeFile("var/lib/korvane/db/korvane.lock", "");
    if (*c.file) {
      // A journal beside its database (a journal without it would be moved aside at the start).
      const std::string file = c.file;
      if (const std::size_t dash = file.rfind('-'); dash != std::string::npos) {
        writeFile("var/lib/korvane/db/" + file.substr(0, dash), "");
      }
      writeFile(std::string("var/lib/korvane/db/") + c.file, "");
      fs::permissions(db / c.file, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
    } else {
      fs::permissions(db, fs::perms::owner_read | fs::perms::owner_exec | fs::perms::group_read |
                              fs::perms::group_exec | fs::perms::others_read | fs::perms::others_exec);
    }
    fs::remove(root_ / "var/log/korvane/korvane-server.log");
    launch({"-f"});
    // Before the check existed the server started; it must end by itself.
    const auto end = std::chrono::steady_clock::now() + 60s;
    bool ended = false;
    while (!ended && std::chrono::steady_clock::now() < end && !hasLine("dal: started")) {
      siginfo_t info{};
      ended = ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid_;
      if (!ended) std::this_thread::sleep_for(10ms);
    }
    if (!ended) {
      stop();
      fs::permissions(db, fs::perms::owner_all);
      FAIL() << c.named << ": the server started\n" << log();
    }
    const int status = wait();
    fs::permissions(db, fs::perms::owner_all);
    if (status == 126) GTEST_SKIP() << "cannot drop the capabilities that let root write any file";
    EXPECT_EQ(status, 1) << c.named;
    auto lines = logLines();
    ASSERT_EQ(lines.size(), 4u) << c.named << "\n" << log();
    EXPECT_EQ(lines[2], std::string("dal: cannot write \"../../var/lib/korvane/db/") + c.named +
                            "\" (permission denied): storage does not start");
    EXPECT_EQ(lines[3], "log closed, goodbye");
    EXPECT_FALSE(fs::exists(db / "main.db-shm") && std::string(c.file) != "main.db-shm")
        << c.named << ": a database was opened";
  }

  // Mended, the same file serves.
  for (const auto& e : fs::directory_iterator(db)) fs::remove(e.path());
  writeFile("var/lib/korvane/db/main.db", "");
  fs::permissions(db / "main.db", fs::perms::owner_read);
  launch({"-f"});
  EXPECT_EQ(wait(), 1);
  fs::permissions(db / "main.db", fs::perms::owner_read | fs::perms::owner_write);
  fs::remove(root_ / "var/log/korvane/korvane-server.log");
  start();
  ASSERT_TRUE(waitForLog("datadeleter: started", 60s)) << log();
  ::kill(pid_, SIGTERM);
  EXPECT_EQ(wait(), 0);
}

TEST_F(ServerProcess, BusyUdpPortStopsWhatStartedAndExitsOne) {
  korvane_test::LoopbackSocket busy = korvane_test::LoopbackSocket::Udp();
  ASSERT_TRUE(busy.Ok());
  writeConfigOn(0, 0, busy.Port());
  run();
  EXPECT_EQ(wait(), 1);
  auto lines = logLines();
  expectInOrder(lines, {"dal: started", "web: started",
                        "udp: listen failed: listen udp 127.0.0.1:" + std::to_string(busy.Port()) +
                            ": bind: address already in use",
                        "web: stop requested", "web: stopped successfully", "dal: stop requested",
                        "dal: stopped sucessfully", "log closed, goodbye"});
  EXPECT_EQ(log().find("alerter"), std::string::npos);
}

TEST_F(ServerProcess, BusyWebPortStopsStorageAndExitsOne) {
  korvane_test::LoopbackSocket busy = korvane_test::LoopbackSocket::Tcp();
  ASSERT_TRUE(busy.Ok());
  writeConfigOn(busy.Port(), 0, 0);
  run();
  EXPECT_EQ(wait(), 1);
  const std::string port = std::to_string(busy.Port());
  auto lines = logLines();
  expectInOrder(lines, {"dal: started",
                        "web: unable to bind to 127.0.0.1:" + port + ": listen tcp 127.0.0.1:" + port +
                            ": bind: address already in use",
                        "dal: stop requested", "log closed, goodbye"});
  EXPECT_EQ(log().find("udp:"), std::string::npos);
  EXPECT_EQ(log().find("web: stop requested"), std::string::npos);
}

}  // namespace
