// korvane-server from the outside, around its stop: samples accepted before a
// SIGTERM are all stored, a stop with requests in flight ends normally, and a
// second server on the same install tree stops before it touches anything.
#include <sqlite3.h>
#include <sys/file.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "../common/datagram.h"
#include "../common/server_tree.h"
#include "../common/small_disk.h"

namespace {

namespace fs = std::filesystem;
using korvane_test::ServerTree;
using korvane_test::WaitUntil;
using namespace std::chrono_literals;

class ServerStop : public ServerTree {
 protected:
  // The samples stored in every series file of the tree.
  long storedSamples() {
    long total = 0;
    for (const auto& e : fs::recursive_directory_iterator(root_ / "var/lib/korvane/db")) {
      const std::string p = e.path().string();
      if (e.path().extension() != ".db" || e.path().parent_path() == root_ / "var/lib/korvane/db") continue;
      sqlite3* db = nullptr;
      if (sqlite3_open_v2(p.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_stmt* st = nullptr;
        if (sqlite3_prepare_v2(db, "SELECT count(*) FROM datapoints", -1, &st, nullptr) == SQLITE_OK &&
            sqlite3_step(st) == SQLITE_ROW) {
          total += sqlite3_column_int64(st, 0);
        }
        sqlite3_finalize(st);
      }
      sqlite3_close(db);
    }
    return total;
  }

  // Waits until the server's UDP socket holds no unread datagram (the
  // receive queue of /proc/net/udp).
  bool socketDrained() {
    char port[8];
    std::snprintf(port, sizeof port, ":%04X", udpPort_);
    return WaitUntil([&] {
      std::ifstream in("/proc/net/udp");
      std::string line;
      while (std::getline(in, line)) {
        std::istringstream f(line);
        std::string sl, local, remote, st, queues;
        f >> sl >> local >> remote >> st >> queues;
        if (local.size() > 5 && local.substr(local.size() - 5) == port && queues.substr(queues.find(':') + 1) != "00000000") {
          return false;
        }
      }
      return true;
    });
  }

  // Runs a second korvane-server -f in the same tree; its exit status, or 99
  // when it was still running after a generous while (then it is killed).
  int runSecond() {
    const pid_t pid = ::fork();
    if (pid == 0) {
      korvane_test::RemoveMongocCounters(::getpid());
      (void)::chdir((root_ / "usr/sbin").c_str());
      int out = ::open((root_ / "second.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      ::dup2(out, 1);
      ::dup2(out, 2);
      std::string bin = std::string(KORVANE_BUILD_DIR) + "/src/server/korvane-server";
      char f[] = "-f";
      char* argv[] = {bin.data(), f, nullptr};
      ::execv(bin.c_str(), argv);
      ::_exit(127);
    }
    const bool ended = WaitUntil([&] {
      siginfo_t info{};
      return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid;
    });
    if (!ended) ::kill(pid, SIGKILL);
    const int status = korvane_test::ReapAndRemoveMongocCounters(pid);
    if (!ended) return 99;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
};

TEST_F(ServerStop, SamplesAcceptedBeforeASigtermAreAllStored) {
  writeConfig();
  start();
  ASSERT_TRUE(waitForLog("datadeleter: started")) << log();
  // A burst faster than storage writes it (one transaction per sample), sent
  // in parts that the intake takes off its socket before the next, so that
  // the socket itself drops nothing however slowly the intake runs.
  constexpr int kSeries = 10, kPerSeries = 150;
  const std::uint64_t t0 = static_cast<std::uint64_t>(std::time(nullptr)) - kPerSeries;
  korvane_test::DatagramSender sender(udpPort_);
  int sent = 0;
  for (int t = 0; t < kPerSeries; ++t) {
    for (int m = 0; m < kSeries; ++m) {
      ASSERT_TRUE(sender.Send(korvane_test::BuildDatagram("burst1", "metric." + std::to_string(m), t0 + t, t)));
      sent++;
    }
    // The intake has taken every datagram off its socket (what is still
    // unread when the stop comes is not accepted yet).
    if (t % 50 == 49) {
      ASSERT_TRUE(socketDrained()) << log();
    }
  }
  // The stop writes every sample first, however long that takes here.
  ::kill(pid_, SIGTERM);
  ASSERT_EQ(wait(), 0) << log();
  EXPECT_EQ(storedSamples(), sent) << log();
  bool drained = false;
  for (const auto& l : logLines()) {
    drained = drained || (l.rfind("dal: stored ", 0) == 0 && l.find("queued samples while draining") != std::string::npos);
  }
  EXPECT_TRUE(drained) << log();
  EXPECT_EQ(logLines().back(), "log closed, goodbye");
}

TEST_F(ServerStop, AStopWithRequestsInFlightEndsNormally) {
  for (int round = 0; round < 3; ++round) {
    writeConfig();
    start();
    ASSERT_TRUE(waitForLog("datadeleter: started")) << log();
    std::atomic<bool> done{false};
    std::atomic<int> answered{0};
    std::vector<std::thread> clients;
    for (int c = 0; c < 16; ++c) {
      clients.emplace_back([&, c] {
        const std::string body = R"({"source":"host)" + std::to_string(c) + R"(","instanceid":"i-1"})";
        const std::string req = "POST /api/v1/agent/instance HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
                                "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
        while (!done.load()) {
          const int s = korvane_test::ConnectLoopback(dataPort_);
          if (s < 0) continue;
          (void)!::write(s, req.data(), req.size());
          char buf[512];
          if (::read(s, buf, sizeof buf) > 0) ++answered;
          ::close(s);
        }
      });
    }
    // The stop comes while the clients keep the server busy.
    EXPECT_TRUE(WaitUntil([&] { return answered.load() >= 100; })) << log();
    ::kill(pid_, SIGTERM);
    const int status = wait();
    done = true;
    for (auto& t : clients) t.join();
    EXPECT_EQ(status, 0) << "round " << round << "\n" << outputTail();
    EXPECT_EQ(logLines().back(), "log closed, goodbye") << "round " << round;
    fs::remove(root_ / "var/log/korvane/korvane-server.log");
  }
}

TEST_F(ServerStop, ASecondServerOnTheSameTreeStopsBeforeTouchingAnything) {
  writeConfig();
  start();
  ASSERT_TRUE(waitForLog("datadeleter: started")) << log();
  const std::string before = log();

  EXPECT_EQ(runSecond(), 1);
  EXPECT_EQ(readFile("second.txt"),
            "korvane-server: cannot lock the storage directory \"../../var/lib/korvane/db/\": in use by another "
            "process (pid " + std::to_string(pid_) + ")\n");
  EXPECT_EQ(log(), before) << "the second server wrote into the first one's log";

  // The first one is unharmed and stops as usual.
  ASSERT_LT(stop(), 99);
  EXPECT_EQ(logLines().back(), "log closed, goodbye");
  // Once it is gone, the tree is free again.
  fs::remove(root_ / "var/log/korvane/korvane-server.log");
  start();
  ASSERT_TRUE(waitForLog("datadeleter: started")) << log();
  EXPECT_EQ(readFile("var/lib/korvane/db/korvane.lock"), std::to_string(pid_) + "\n");
  ASSERT_LT(stop(), 99);
}

// Emptying the storage folder takes the lock file with it; the folder's own
// lock stays, and the server makes the file again, so a second server on the
// tree is refused at once and afterwards.
TEST_F(ServerStop, ASecondServerIsStillRefusedAfterTheStorageFolderWasEmptied) {
  writeConfig();
  start();
  ASSERT_TRUE(waitForLog("datadeleter: started")) << log();
  const std::string refused = "korvane-server: cannot lock the storage directory \"../../var/lib/korvane/db/\": in "
                              "use by another process (pid " + std::to_string(pid_) + ")\n";
  for (const auto& e : fs::directory_iterator(root_ / "var/lib/korvane/db")) fs::remove_all(e.path());
  EXPECT_EQ(runSecond(), 1) << "a second server started while korvane.lock was gone";
  EXPECT_EQ(readFile("second.txt"), refused);
  // The server's looks at the folder: the lock file and both databases back.
  for (const char* line : {"db/korvane.lock] was removed or replaced while the server ran: the storage directory is "
                           "locked again",
                           "db/main.db] was removed while the server ran", "db/alert.db] was removed while the server ran"}) {
    ASSERT_TRUE(waitForLog(line)) << line << "\n" << log();
  }
  const std::string before = log();
  EXPECT_EQ(runSecond(), 1);
  EXPECT_EQ(readFile("second.txt"), refused);
  EXPECT_EQ(log(), before) << "the second server wrote into the first one's log";
  ASSERT_LT(stop(), 99);
  EXPECT_TRUE(fs::exists(root_ / "var/lib/korvane/db/main.db"));
}

// main.db removed while its folder has no room, and none at the stop: the
// stop writes it beside the log, says so and exits 1; the next start, main.db
// missing while that copy is kept, is refused with what to do; done, it starts.
TEST_F(ServerStop, AStopThatCannotWriteMainDbBackFailsAndTheNextStartIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "a full disk needs a file system of the test's own: mounting takes root";
  korvane_test::SmallDisk disk((root_ / "var/lib/korvane/db").string(), 16 << 20);
  if (!disk.Mounted()) GTEST_SKIP() << "cannot mount a tmpfs here: " << disk.Why();
  writeConfig();
  start();
  ASSERT_TRUE(waitForLog("datadeleter: started")) << log();
  disk.Fill();
  for (const char* f : {"main.db", "main.db-wal", "main.db-shm"}) fs::remove(root_ / "var/lib/korvane/db" / f);
  ::kill(pid_, SIGTERM);
  EXPECT_EQ(wait(), 1) << "a stop that lost main.db reported success\n" << outputTail();
  EXPECT_EQ(logLines().back(), "log closed, goodbye");
  std::string saved;
  for (const auto& e : fs::directory_iterator(root_ / "var/log/korvane")) {
    if (e.path().filename().string().rfind("main.db.kept-", 0) == 0) saved = e.path().filename().string();
  }
  ASSERT_FALSE(saved.empty()) << "no copy beside the log\n" << log();
  EXPECT_TRUE(waitForLog("dal: [../../var/lib/korvane/db/main.db] was removed while the server ran, and what the "
                         "server held cannot be written back at the stop: "));
  EXPECT_TRUE(waitForLog("it is written to [../../var/log/korvane/" + saved + "] instead"));

  // Started again as it is: refused, saying what to do, exit 1 as any failed start.
  disk.Free();
  fs::remove(root_ / "var/log/korvane/korvane-server.log");
  launch({"-f"});
  EXPECT_EQ(wait(), 1);
  auto lines = logLines();
  ASSERT_GE(lines.size(), 2u) << log();
  EXPECT_EQ(lines[lines.size() - 2],
            "dal: [../../var/lib/korvane/db/main.db] is missing, but a copy the server kept of it is at "
            "[../../var/log/korvane/" + saved + "]: storage does not start; to go on with that copy, move it to "
            "[../../var/lib/korvane/db/main.db]; to start empty, move it away, and the series folders out of "
            "[../../var/lib/korvane/db/]");
  EXPECT_EQ(lines.back(), "log closed, goodbye");
  EXPECT_FALSE(fs::exists(root_ / "var/lib/korvane/db/main.db"));

  // Done as told: it starts with that copy.
  fs::copy_file(root_ / "var/log/korvane" / saved, root_ / "var/lib/korvane/db/main.db");  // another disk here
  fs::remove(root_ / "var/log/korvane" / saved);
  start();
  ASSERT_TRUE(waitForLog("datadeleter: started")) << log();
  ASSERT_LT(stop(), 99);
}

// ---- The storage directory's lock, from the outside: a folder locked by a
// process that is no server, and a second server that got into the storage
// folder made anew.

class ServerStopSharedFolder : public ServerStop {
 protected:
  // Starts a second korvane-server -f in the same tree, its output going to
  // second.txt; does not wait for anything.
  pid_t launchSecond() {
    const pid_t pid = ::fork();
    if (pid == 0) {
      korvane_test::RemoveMongocCounters(::getpid());
      (void)::chdir((root_ / "usr/sbin").c_str());
      int out = ::open((root_ / "second.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      ::dup2(out, 1);
      ::dup2(out, 2);
      std::string bin = std::string(KORVANE_BUILD_DIR) + "/src/server/korvane-server";
      char f[] = "-f";
      char* argv[] = {bin.data(), f, nullptr};
      ::execv(bin.c_str(), argv);
      ::_exit(127);
    }
    return pid;
  }

  // Whether the process pid has ended, without reaping it.
  static bool ended(pid_t pid) {
    siginfo_t info{};
    return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid;
  }

  // Stops pid with SIGTERM; its exit status, or 99 when it did not end (then killed).
  static int stopSecond(pid_t pid) {
    ::kill(pid, SIGTERM);
    const bool done = WaitUntil([&] { return ended(pid); });
    if (!done) ::kill(pid, SIGKILL);
    const int status = korvane_test::ReapAndRemoveMongocCounters(pid);
    if (!done) return 99;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
};

// A backup run under flock on the storage folder keeps the server from
// starting; the refusal says that the folder is locked and by which process,
// not that another server uses it, and the log is not touched.
TEST_F(ServerStopSharedFolder, AFolderLockedByAnotherProcessKeepsTheServerFromStartingSayingSo) {
  writeConfig();
  start();  // a first run leaves korvane.lock behind, as a server does
  ASSERT_TRUE(waitForLog("datadeleter: started")) << log();
  ASSERT_LT(stop(), 99);
  fs::remove(root_ / "var/log/korvane/korvane-server.log");
  const std::string dir = (root_ / "var/lib/korvane/db").string();
  int said[2];
  ASSERT_EQ(::pipe(said), 0);
  const pid_t backup = ::fork();
  if (backup == 0) {
    // As `flock <dir> sleep 100` does.
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY);
    const char ok = fd >= 0 && ::flock(fd, LOCK_EX) == 0 ? 'y' : 'n';
    (void)!::write(said[1], &ok, 1);
    for (;;) ::pause();
  }
  ::close(said[1]);
  char ok = 'n';
  (void)!::read(said[0], &ok, 1);
  ::close(said[0]);
  ASSERT_EQ(ok, 'y');

  EXPECT_EQ(runSecond(), 1);
  EXPECT_EQ(readFile("second.txt"),
            "korvane-server: cannot lock the storage directory \"../../var/lib/korvane/db/\": the folder itself is "
            "locked by another process (pid " + std::to_string(backup) + "), which holds no lock on korvane.lock: a "
            "backup or a script that locks the folder keeps the server from starting until it lets go\n");
  EXPECT_FALSE(fs::exists(root_ / "var/log/korvane/korvane-server.log")) << "the refused server opened the log";

  // Once the backup is done, the server starts.
  ::kill(backup, SIGKILL);
  ::waitpid(backup, nullptr, 0);
  start();
  ASSERT_TRUE(waitForLog("datadeleter: started")) << log();
  ASSERT_LT(stop(), 99);
}

// The storage folder removed and made anew, and a second server started in
// it before the first one's watch looked (a known window of up to a second):
// the first one says so; the second is stopped first, the first takes the
// lock back, and its stop still exits 1 saying to look at the databases.
TEST_F(ServerStopSharedFolder, AServerThatSharedItsFolderWithAnotherFailsItsStopAfterTheOtherEnded) {
  writeConfig();
  start();
  ASSERT_TRUE(waitForLog("datadeleter: started")) << log();
  const fs::path db = root_ / "var/lib/korvane/db";
  pid_t second = -1;
  // The first server's watch may take the new folder first: then again.
  for (int tries = 0; tries < 20 && second < 0; ++tries) {
    // (Again while the first server writes its databases back into it.)
    ASSERT_TRUE(WaitUntil([&] {
      std::error_code err;
      fs::remove_all(db, err);
      return !err;
    }));
    fs::create_directories(db);
    const pid_t pid = launchSecond();
    const std::string started = "starting: pid=" + std::to_string(pid) + ",";
    ASSERT_TRUE(WaitUntil([&] { return ended(pid) || log().find(started) != std::string::npos; }));
    if (!ended(pid)) {
      second = pid;
    } else {
      EXPECT_EQ(stopSecond(pid), 1) << readFile("second.txt");
      EXPECT_NE(readFile("second.txt").find("in use by another process (pid " + std::to_string(pid_) + ")"),
                std::string::npos)
          << readFile("second.txt");
    }
  }
  ASSERT_GT(second, 0) << "the first server always took the folder first";
  const std::string lockFile = "[../../var/lib/korvane/db/korvane.lock] was removed or replaced while the server ran";
  ASSERT_TRUE(waitForLog(lockFile + ", and another process (pid " + std::to_string(second) + ") has locked")) << log();

  EXPECT_EQ(stopSecond(second), 0) << "the second server's own stop\n" << readFile("second.txt");
  ASSERT_TRUE(waitForLog(lockFile + ": the storage directory is locked again")) << log();
  ::kill(pid_, SIGTERM);
  EXPECT_EQ(wait(), 1) << "a server that shared its folder with another stopped with success\n" << outputTail();
  EXPECT_TRUE(hasLine("dal: the storage directory [../../var/lib/korvane/db/] was locked by another process (pid " +
                      std::to_string(second) + ") while the server ran, after its lock file was removed: that "
                      "process and this server may both have written its databases; look at them before the next "
                      "start"))
      << log();
  EXPECT_EQ(logLines().back(), "log closed, goodbye");
}

}  // namespace
