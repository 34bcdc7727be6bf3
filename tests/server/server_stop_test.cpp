// korvane-server from the outside, around its stop: samples accepted before a
// SIGTERM are all stored, a stop with requests in flight ends normally, and a
// second server on the same install tree stops before it touches anything.
#include <sqlite3.h>
#include <sys/file.h>
#include <sys/mount.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "../common/datagram.h"
#include "../common/folder_holder.h"
#include "../common/read_only_folder.h"
#include "../common/server_tree.h"
#include "../common/small_disk.h"
#include "dal/db_digest.h"
#include "dal/db_files.h"

namespace {

namespace fs = std::filesystem;
using korvane_test::ReadOnlyFolder;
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

  // Waits for pid to end; its exit status, or 99 when it was still running
  // after a generous while (then it is killed).
  static int awaitSecond(pid_t pid) {
    const bool done = WaitUntil([&] { return ended(pid); });
    if (!done) ::kill(pid, SIGKILL);
    const int status = korvane_test::ReapAndRemoveMongocCounters(pid);
    if (!done) return 99;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

  // Runs a second korvane-server -f in the same tree to its end: its exit status (99: killed).
  int runSecond() { return awaitSecond(launchSecond()); }

  // Runs statements on a database of the tree (the server stopped, or
  // running: then beside its own connection, into the same journal).
  void sql(const std::string& rel, const std::string& statements) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open_v2((root_ / rel).c_str(), &db, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK) << rel;
    sqlite3_busy_timeout(db, 30000);  // a running server's own writes
    char* err = nullptr;
    const int rc = sqlite3_exec(db, statements.c_str(), nullptr, nullptr, &err);
    const std::string what = err != nullptr ? err : "";
    sqlite3_free(err);
    sqlite3_close(db);
    ASSERT_EQ(rc, SQLITE_OK) << rel << ": " << what;
  }
  // The first column of a query's rows on a database of the tree, as texts.
  std::vector<std::string> texts(const std::string& rel, const std::string& query) {
    std::vector<std::string> out;
    sqlite3* db = nullptr;
    if (sqlite3_open_v2((root_ / rel).c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
      sqlite3_stmt* st = nullptr;
      if (sqlite3_prepare_v2(db, query.c_str(), -1, &st, nullptr) == SQLITE_OK) {
        while (sqlite3_step(st) == SQLITE_ROW) out.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)));
      }
      sqlite3_finalize(st);
    }
    sqlite3_close(db);
    return out;
  }
  std::vector<std::string> dashboards() { return texts("var/lib/korvane/db/main.db", "SELECT name FROM dash ORDER BY name"); }
  std::vector<std::string> alertHistory() {
    return texts("var/lib/korvane/db/alert.db", "SELECT json_extract(val, '$.down.source') FROM history ORDER BY ts");
  }
  // An alert history entry as the server stores it: a source that went down at unix time at.
  static std::string alert(const std::string& source, long at) {
    return "INSERT INTO history (ts, val) VALUES (" + std::to_string(at) + ", '{\"at\":" + std::to_string(at) +
           ",\"down\":{\"source\":\"" + source + "\",\"down\":true}}');";
  }

  // Starts a server that is to be refused; its exit status. One that starts
  // after all fails the test and is stopped.
  int refusedStart() {
    const std::size_t from = log().size();
    launch({"-f"});
    std::optional<int> ended;
    const bool over = WaitUntil([&] {
      ended = exitStatus();
      return ended || log().find("dal: started", from) != std::string::npos;
    });
    if (!over || !ended) {
      ADD_FAILURE() << "started, where it must be refused\n" << outputTail();
      stop();
      return 0;
    }
    return wait();
  }

  // A path a line of the server names, as the test sees it (the server runs in usr/sbin).
  fs::path named(const std::string& path) const { return (root_ / "usr/sbin" / path).lexically_normal(); }

  // Does what a refusal line says to go on with a copy: moves the file it
  // names to the path it names ("move [copy] to [path]"; the two may be on
  // different disks).
  void followTheWords(const std::string& line) {
    static const std::regex kMove(R"(move \[([^\]]+)\] to \[([^\]]+)\])");
    std::smatch m;
    const std::string todo = line.substr(line.find("storage does not start"));
    ASSERT_TRUE(std::regex_search(todo, m, kMove)) << "no copy to move back: " << line;
    fs::copy_file(named(m[1]), named(m[2]));
    fs::remove(named(m[1]));
  }

  // The paths a line names ("[...]") between from and the first "to" after it, as the test sees them.
  std::vector<fs::path> bracketedBetween(const std::string& line, const std::string& from, const std::string& to) {
    std::vector<fs::path> out;
    const std::size_t begin = line.find(from);
    if (begin == std::string::npos) return out;
    const std::size_t end = line.find(to, begin + from.size());
    static const std::regex kPath(R"(\[([^\]]+)\])");
    const std::string part = line.substr(begin, end == std::string::npos ? std::string::npos : end - begin);
    for (std::sregex_iterator it(part.begin(), part.end(), kPath), none; it != none; ++it) out.push_back(named((*it)[1]));
    return out;
  }

  // What database name's copies and marks beside the log begin with: its
  // name and the storage folder's own ("main.db.<folder's name>").
  std::string besideLog(const std::string& name) {
    std::string text = korvane_test::ReadFile((root_ / "var/lib/korvane/db/korvane.folder").string());
    if (text.starts_with("folder ")) text = text.substr(7, 32);
    return name + "." + text;
  }

  // The files in the tree's folder rel whose names begin with prefix.
  std::vector<fs::path> filesStarting(const std::string& rel, const std::string& prefix) {
    std::vector<fs::path> out;
    std::error_code ec;
    for (fs::directory_iterator it(root_ / rel, ec), end; !ec && it != end; it.increment(ec)) {
      if (it->path().filename().string().starts_with(prefix)) out.push_back(it->path());
    }
    return out;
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
    if (e.path().filename().string().starts_with(besideLog("main.db") + ".kept-")) saved = e.path().filename().string();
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
  const std::string t = saved.substr(saved.rfind(".kept-") + std::string(".kept-").size());
  const std::string when = t.substr(0, 4) + "-" + t.substr(4, 2) + "-" + t.substr(6, 2) + " " + t.substr(9, 2) + ":" +
                           t.substr(11, 2) + ":" + t.substr(13, 2) + " UTC";
  EXPECT_EQ(lines[lines.size() - 2],
            "dal: [../../var/lib/korvane/db/main.db] is missing, but the server kept a copy of it: "
            "[../../var/log/korvane/" + saved + "] (written " + when + "): storage does not start; to go on with "
            "it, move [../../var/log/korvane/" + saved + "] to [../../var/lib/korvane/db/main.db]; to start empty, "
            "move it away, and the series folders out of [../../var/lib/korvane/db/]");
  EXPECT_EQ(lines.back(), "log closed, goodbye");
  EXPECT_FALSE(fs::exists(root_ / "var/lib/korvane/db/main.db"));

  // Done as told: it starts with that copy.
  followTheWords(lines[lines.size() - 2]);
  ASSERT_FALSE(HasFatalFailure());
  start();
  ASSERT_TRUE(waitForLog("datadeleter: started")) << log();
  ASSERT_LT(stop(), 99);
}

// The stop cannot write main.db and alert.db back (their folder takes no new
// file) and writes both beside the log, while older copies of each, left by
// an earlier restore over a running server, stand in the storage folder. The
// next start is refused, naming the newest copy of each first; done as its
// lines say, the server goes on with every dashboard and the whole alert
// history it held at the stop, and nothing dropped before.
TEST_F(ServerStop, FollowingTheRefusalBringsBackTheNewestOfEachDatabase) {
  if (::geteuid() != 0) GTEST_SKIP() << "a folder refusing new files needs a bind mount: mounting takes root";
  const std::string db = "var/lib/korvane/db/";
  writeConfig();
  start();
  ASSERT_LT(stop(), 99);
  // The earlier state: three dashboards and one dropped since; one alert.
  const long now = static_cast<long>(std::time(nullptr));
  sql(db + "main.db", "INSERT INTO dash (name) VALUES ('one'), ('two'), ('three'), ('dropped')");
  sql(db + "alert.db", alert("early", now - 30));
  for (const char* f : {"main.db", "alert.db"}) {
    fs::copy_file(root_ / db / f, root_ / db / (std::string(f) + ".kept-20200101T000000Z"));
  }
  // What the server holds at the stop: five dashboards, three alerts.
  sql(db + "main.db", "DELETE FROM dash WHERE name = 'dropped'; INSERT INTO dash (name) VALUES ('four'), ('five')");
  sql(db + "alert.db", alert("second", now - 20) + alert("third", now - 10));
  ASSERT_FALSE(HasFatalFailure());

  start();
  ASSERT_TRUE(waitForLog("datadeleter: started")) << log();
  ReadOnlyFolder readOnly(root_ / db, root_ / "db-rw");
  if (!readOnly.Ok()) GTEST_SKIP() << "cannot bind-mount the storage folder read-only: " << readOnly.Why();
  for (const char* f : {"main.db", "main.db-wal", "main.db-shm", "alert.db", "alert.db-wal", "alert.db-shm"}) {
    fs::remove(root_ / "db-rw" / f);
  }
  ::kill(pid_, SIGTERM);
  EXPECT_EQ(wait(), 1) << "a stop that could not write its databases back reported success\n" << outputTail();
  readOnly.Release();

  fs::remove(root_ / "var/log/korvane/korvane-server.log");
  EXPECT_EQ(refusedStart(), 1);
  std::vector<std::string> refusals;
  for (const auto& l : logLines()) {
    if (l.find("] is missing") != std::string::npos) refusals.push_back(l);
  }
  ASSERT_EQ(refusals.size(), 2u) << log();
  for (std::size_t i = 0; i < 2; ++i) {
    const std::string name = i == 0 ? "main.db" : "alert.db";
    SCOPED_TRACE(name);
    const std::string& line = refusals[i];
    EXPECT_EQ(line.rfind("dal: [../../" + db + name + "] is missing", 0), 0u) << line;
    // The stop's copy beside the log first, then the older one.
    const std::size_t newest = line.find("[../../var/log/korvane/" + besideLog(name) + ".kept-");
    const std::size_t older = line.find("[../../" + db + name + ".kept-20200101T000000Z]");
    EXPECT_NE(newest, std::string::npos) << line;
    EXPECT_NE(older, std::string::npos) << line;
    EXPECT_LT(newest, older) << "an older copy named before the newer: " << line;
    followTheWords(line);
  }
  ASSERT_FALSE(HasFatalFailure());
  start();
  ASSERT_TRUE(waitForLog("datadeleter: started")) << log();
  ASSERT_LT(stop(), 99);
  EXPECT_EQ(dashboards(), (std::vector<std::string>{"five", "four", "one", "three", "two"}));
  EXPECT_EQ(alertHistory(), (std::vector<std::string>{"early", "second", "third"}));
}

// One full disk for the storage folder and the log (the usual /var): main.db
// removed while the server runs can be copied nowhere at the stop, and the
// log cannot take the line that says so. The line goes whole to standard
// error (a service manager keeps it), the stop exits 1, and the next start,
// with no series file to give it away, is refused with what happened and
// what to do instead of beginning empty in silence.
TEST_F(ServerStop, OneFullDiskForStorageAndLogIsSaidAndTheNextStartIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "a full disk needs a file system of the test's own: mounting takes root";
  korvane_test::SmallDisk disk((root_ / "var").string(), 16 << 20);
  if (!disk.Mounted()) GTEST_SKIP() << "cannot mount a tmpfs here: " << disk.Why();
  const std::string db = "var/lib/korvane/db/";
  fs::create_directories(root_ / db);
  writeConfig();
  start();
  ASSERT_LT(stop(), 99);
  sql(db + "main.db", "INSERT INTO dash (name) VALUES ('one'), ('two'), ('three'), ('four'), ('five')");
  ASSERT_FALSE(HasFatalFailure());

  start();
  ASSERT_TRUE(waitForLog("datadeleter: started")) << log();
  disk.Fill();
  for (const char* f : {"main.db", "main.db-wal", "main.db-shm"}) fs::remove(root_ / db / f);
  ::kill(pid_, SIGTERM);
  EXPECT_EQ(wait(), 1) << outputTail();
  const std::string said = readFile("stdout.txt");
  const std::string lost = "dal: [../../" + db + "main.db] was removed while the server ran, and what the server "
                           "held cannot be written back at the stop: ";
  // Said whole, in the log or (when the log cannot take it) on standard error.
  std::string line;
  for (const std::string& text : {log(), said}) {
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) {
      if (l.find(lost) != std::string::npos) line = l;
    }
  }
  ASSERT_FALSE(line.empty()) << "the stop's line is nowhere\n" << outputTail();
  EXPECT_NE(line.find("what it held is lost; [../../" + db + "main.db.lost-"), std::string::npos) << line;
  EXPECT_TRUE(line.ends_with("] tells the next start")) << "a line cut short: " << line;
  EXPECT_EQ(said.find("Failed flush"), std::string::npos) << said;
  static const std::regex kWhole(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d\.\d{6} .*)");
  std::istringstream in(log());
  for (std::string l; std::getline(in, l);) EXPECT_TRUE(std::regex_match(l, kWhole)) << "a line cut short in the log: " << l;

  // Started again as it is, the disk still full: refused, saying so.
  EXPECT_EQ(refusedStart(), 1);
  const std::string refusal = "dal: [../../" + db + "main.db] is missing, and what the server last held of it is lost: ";
  EXPECT_TRUE(log().find(refusal) != std::string::npos || readFile("stdout.txt").find(refusal) != std::string::npos)
      << outputTail();
  EXPECT_FALSE(fs::exists(root_ / db / "main.db")) << "a new, empty main.db made";

  // Done as told (to start empty: the mark moved away), it starts.
  disk.Free();
  for (const auto& e : fs::directory_iterator(root_ / db)) {
    if (e.path().filename().string().starts_with("main.db.lost-")) fs::remove(e.path());
  }
  start();
  ASSERT_TRUE(waitForLog("datadeleter: started")) << log();
  ASSERT_LT(stop(), 99);
}

// A server killed (SIGKILL: the OOM killer, a power loss) while main.db or
// alert.db was gone from its path: while its watch could not write the file
// back (the storage folder read-only, or one full disk for storage and log),
// or before the watch looked at all. What the server held is lost; the
// journal of the lost file is left at its path. Whichever the operator does
// first, start the server (and do as its refusal says) or put the saved copy
// back at once, the server then runs on exactly that saved copy: not on an
// empty file, and not on the saved copy blended with the lost file's journal.
TEST_F(ServerStop, AServerKilledWhileADatabaseWasGoneComesBackOnExactlyTheSavedCopy) {
  if (::geteuid() != 0) GTEST_SKIP() << "a folder refusing new files needs a mount: mounting takes root";
  enum class Gone { kReadOnly, kFullDisk, kBeforeTheWatchLooked };
  enum class First { kStart, kSavedCopy };
  struct Case {
    const char* name;
    std::string file;
    Gone gone;
    First first;
    bool seriesStored = false;  // a series file there too, which alone tells that main.db had data
  } cases[] = {
      {"main.db, read-only folder, the start first", "main.db", Gone::kReadOnly, First::kStart},
      {"main.db, read-only folder, the saved copy first", "main.db", Gone::kReadOnly, First::kSavedCopy},
      {"alert.db, read-only folder, the start first", "alert.db", Gone::kReadOnly, First::kStart},
      {"alert.db, read-only folder, the saved copy first", "alert.db", Gone::kReadOnly, First::kSavedCopy},
      {"main.db, full disk, the start first", "main.db", Gone::kFullDisk, First::kStart},
      {"main.db, full disk, the saved copy first", "main.db", Gone::kFullDisk, First::kSavedCopy},
      {"alert.db, full disk, the saved copy first", "alert.db", Gone::kFullDisk, First::kSavedCopy},
      {"main.db, killed before the watch looked, the start first", "main.db", Gone::kBeforeTheWatchLooked,
       First::kStart, true},
      // Nothing but the journal then tells that the file held data.
      {"main.db, killed before the watch looked, no series stored yet, the start first", "main.db",
       Gone::kBeforeTheWatchLooked, First::kStart},
      {"alert.db, killed before the watch looked, the start first", "alert.db", Gone::kBeforeTheWatchLooked,
       First::kStart},
  };
  const std::string db = "var/lib/korvane/db/";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const char* rel : {"var", "saved", "aside", "db-rw"}) fs::remove_all(root_ / rel);
    std::optional<korvane_test::SmallDisk> disk;
    if (c.gone == Gone::kFullDisk) {
      disk.emplace((root_ / "var").string(), 16 << 20);
      if (!disk->Mounted()) GTEST_SKIP() << "cannot mount a tmpfs here: " << disk->Why();
    }
    fs::create_directories(root_ / db);
    writeConfig();
    start();
    if (c.seriesStored) {
      korvane_test::DatagramSender sender(udpPort_);
      ASSERT_TRUE(sender.Send(
          korvane_test::BuildDatagram("web1", "sys.load", static_cast<std::uint64_t>(std::time(nullptr)), 1)));
      ASSERT_TRUE(WaitUntil([&] { return storedSamples() == 1; })) << log();
    }
    ASSERT_LT(stop(), 99);
    // The saved state: 205 dashboards and 3 alert history entries.
    std::string dashes;
    for (int i = 1; i <= 205; ++i) {
      dashes += std::string(dashes.empty() ? "" : ", ") + "('saved-" + std::to_string(i) + "')";
    }
    const long now = static_cast<long>(std::time(nullptr));
    sql(db + "main.db", "INSERT INTO dash (name) VALUES " + dashes);
    sql(db + "alert.db", alert("a", now - 30) + alert("b", now - 20) + alert("c", now - 10));
    ASSERT_FALSE(HasFatalFailure());
    fs::create_directories(root_ / "saved");
    for (const char* f : {"main.db", "alert.db"}) fs::copy_file(root_ / db / f, root_ / "saved" / f);
    const auto savedDashboards = texts("saved/main.db", "SELECT name FROM dash ORDER BY name");
    const auto savedAlerts =
        texts("saved/alert.db", "SELECT json_extract(val, '$.down.source') FROM history ORDER BY ts");
    ASSERT_EQ(savedDashboards.size(), 205u);
    // Changed since it was saved (in no row the case looks at): the saved
    // copy is not the file the server then runs on.
    for (const char* f : {"main.db", "alert.db"}) sql(db + f, "PRAGMA user_version = 7");

    // Run on since: some dashboards dropped, others made, an alert more; in the journals.
    start();
    sql(db + "main.db",
        "DELETE FROM dash WHERE name > 'saved-19'; INSERT INTO dash (name) VALUES ('late-1'), ('late-2')");
    sql(db + "alert.db", alert("late", now));
    ASSERT_FALSE(HasFatalFailure());
    const fs::path path = root_ / db / c.file;
    const std::string markPrefix = c.file + ".lost-";
    const std::string logMarkPrefix = besideLog(c.file) + ".lost-";
    {
      std::optional<ReadOnlyFolder> readOnly;
      switch (c.gone) {
        case Gone::kReadOnly:
          readOnly.emplace(root_ / db, root_ / "db-rw");
          if (!readOnly->Ok()) GTEST_SKIP() << "cannot bind-mount the storage folder read-only: " << readOnly->Why();
          fs::remove(root_ / "db-rw" / c.file);
          ASSERT_TRUE(waitForLog("db/" + c.file + "] was removed while the server ran, and what the server holds "
                                 "cannot be written back")) << log();
          // Nor can it mark it in the storage folder: the mark goes beside the log.
          EXPECT_FALSE(filesStarting("var/log/korvane", logMarkPrefix).empty()) << "no mark\n" << log();
          break;
        case Gone::kFullDisk:
          disk->Fill();
          fs::remove(path);
          ASSERT_TRUE(waitForLog("db/" + c.file + "] was removed while the server ran, and what the server holds "
                                 "cannot be written back")) << log();
          EXPECT_FALSE(filesStarting(db, markPrefix).empty()) << "no mark (it needs no room)\n" << log();
          break;
        case Gone::kBeforeTheWatchLooked:
          ::kill(pid_, SIGSTOP);
          fs::remove(path);
          break;
      }
      ::kill(pid_, SIGKILL);
      EXPECT_EQ(wait(), 128 + SIGKILL);
    }
    if (disk) disk->Free();
    ASSERT_TRUE(fs::exists(path.string() + "-wal")) << "no journal left at the path: the case tests nothing";

    fs::remove(root_ / "var/log/korvane/korvane-server.log");
    if (c.first == First::kSavedCopy) fs::copy_file(root_ / "saved" / c.file, path);
    EXPECT_EQ(refusedStart(), 1);
    std::string refusal;
    for (const auto& l : logLines()) {
      if (l.starts_with("dal: [../../" + db + c.file + "]") && l.find("storage does not start") != std::string::npos) {
        refusal = l;
      }
    }
    if (refusal.empty()) {
      ADD_FAILURE() << "no refusal for " << c.file << "\n" << log();
    } else if (c.first == First::kStart) {
      // The lost file's journal is moved aside before anything opens there; the refusal says to put
      // the saved copy back.
      EXPECT_FALSE(fs::exists(path.string() + "-wal")) << "the lost file's journal left at its path\n" << log();
      EXPECT_FALSE(filesStarting(db, c.file + "-wal.orphaned-").empty()) << log();
      static const std::regex kPut(R"(put (a|the) saved \S+ (back )?at \[([^\]]+)\])");
      std::smatch m;
      ASSERT_TRUE(std::regex_search(refusal, m, kPut)) << refusal;
      EXPECT_EQ(named(m[3]), path.lexically_normal()) << refusal;
      fs::copy_file(root_ / "saved" / c.file, named(m[3]));
      // Not the lost file, and nothing tells the start so: refused, both
      // ways named; the saved copy's way followed.
      const std::size_t at = log().size();
      EXPECT_EQ(refusedStart(), 1);
      std::string unknown;
      for (const auto& l : logLines(at)) {
        if (l.starts_with("dal: [../../" + db + c.file + "] stands beside journals a start moved aside (")) unknown = l;
      }
      const auto aside = bracketedBetween(unknown, "moved aside (", ")");
      ASSERT_FALSE(aside.empty()) << log();
      EXPECT_NE(unknown.find("if it is a saved copy, move them away"), std::string::npos) << unknown;
      fs::create_directories(root_ / "aside");
      for (const fs::path& j : aside) {  // perhaps to another disk
        fs::copy_file(j, root_ / "aside" / j.filename());
        fs::remove(j);
      }
    } else {
      // The journal beside the saved copy is named, with what to do.
      const auto journals = bracketedBetween(refusal, "has a journal at its path (", ")");
      ASSERT_FALSE(journals.empty()) << refusal;
      EXPECT_NE(refusal.find("move them away and start again"), std::string::npos) << refusal;
      fs::create_directories(root_ / "aside");
      for (const fs::path& j : journals) {  // perhaps to another disk
        fs::copy_file(j, root_ / "aside" / j.filename());
        fs::remove(j);
      }
    }
    start();
    ASSERT_TRUE(waitForLog("datadeleter: started")) << log();
    ASSERT_LT(stop(), 99);
    // The database that was gone is the saved copy; the other holds what the server last held.
    auto lateDashboards = savedDashboards;
    std::erase_if(lateDashboards, [](const std::string& d) { return d > "saved-19"; });
    lateDashboards.insert(lateDashboards.begin(), {"late-1", "late-2"});
    auto lateAlerts = savedAlerts;
    lateAlerts.push_back("late");
    const bool mainGone = c.file == "main.db";
    const auto nowDashboards = dashboards();
    const auto nowAlerts = alertHistory();
    EXPECT_EQ(nowDashboards, mainGone ? savedDashboards : lateDashboards)
        << nowDashboards.size() << " dashboards, " << (mainGone ? "the saved copy's" : "the server's") << " "
        << (mainGone ? savedDashboards : lateDashboards).size();
    EXPECT_EQ(nowAlerts, mainGone ? lateAlerts : savedAlerts)
        << nowAlerts.size() << " alert history entries, " << (mainGone ? "the server's" : "the saved copy's") << " "
        << (mainGone ? lateAlerts : savedAlerts).size();
    EXPECT_TRUE(filesStarting(db, markPrefix).empty() && filesStarting("var/log/korvane", logMarkPrefix).empty())
        << "a spent mark left";
  }
}

// A database moved away by mistake while the server runs, and the server
// then ended without a stop (kill -9, a power loss) before its watch looked:
// the journal left at the path holds what the file itself lacks (a young
// install: even its tables). The very file put back, before the next start
// or as the start's refusal says, comes up with every change; a copy put in
// its place gets it only when it holds exactly what that file held (an exact
// copy: rsync, "cp and mv", a move to another file system and back); an
// older copy is refused, both ways named, and starts as it is once the
// journals are moved away as told.
TEST_F(ServerStop, TheVeryFilePutBackAfterAKillGetsItsJournalBackAndACopyNever) {
  enum class Put { kVeryFileAsTold, kVeryFileBeforeTheStart, kCopyAsTold, kOlderCopyBeforeTheStart };
  struct Case {
    const char* name;
    std::string file;
    bool checkpointed;  // the first half of the rows checkpointed into the file, the rest in the journal only
    Put put;
  } cases[] = {
      {"main.db of a young install, put back as the refusal says", "main.db", false, Put::kVeryFileAsTold},
      {"main.db checkpointed halfway, put back as the refusal says", "main.db", true, Put::kVeryFileAsTold},
      {"alert.db of a young install, put back as the refusal says", "alert.db", false, Put::kVeryFileAsTold},
      {"main.db put back before the next start", "main.db", false, Put::kVeryFileBeforeTheStart},
      {"an exact copy of main.db put in its place as the refusal says", "main.db", false, Put::kCopyAsTold},
      {"an older copy of main.db put in its place before the next start", "main.db", true,
       Put::kOlderCopyBeforeTheStart},
      {"an older copy of alert.db put in its place before the next start", "alert.db", true,
       Put::kOlderCopyBeforeTheStart},
  };
  const std::string db = "var/lib/korvane/db/";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const char* rel : {"var", "moved.db", "copy.db"}) fs::remove_all(root_ / rel);
    fs::create_directories(root_ / db);
    writeConfig();
    start();
    const bool isMain = c.file == "main.db";
    const std::string rel = db + c.file;
    const fs::path path = root_ / rel;
    const long now = static_cast<long>(std::time(nullptr));
    // Ten dashboards, or three alert history entries, written beside the server's connection.
    const int rows = isMain ? 10 : 3;
    auto row = [&](int i) {
      return isMain ? "INSERT INTO dash (name) VALUES ('d-" + std::to_string(10 + i) + "');"
                    : alert("s-" + std::to_string(i), now - 100 + i);
    };
    auto held = [&](const std::string& at) {
      return isMain ? texts(at, "SELECT name FROM dash ORDER BY name")
                    : texts(at, "SELECT json_extract(val, '$.down.source') FROM history ORDER BY ts");
    };
    const int firstHalf = c.checkpointed ? rows / 2 : 0;
    for (int i = 0; i < firstHalf; ++i) sql(rel, row(i));
    if (c.checkpointed) sql(rel, "PRAGMA wal_checkpoint(TRUNCATE)");
    std::vector<std::string> copyHolds;
    if (c.put == Put::kOlderCopyBeforeTheStart) {
      // A copy saved then, changed since on its own.
      fs::copy_file(path, root_ / "copy.db");
      sql("copy.db", isMain ? "INSERT INTO dash (name) VALUES ('the copy''s own')" : alert("copy-own", now));
      copyHolds = held("copy.db");
    }
    for (int i = firstHalf; i < rows; ++i) sql(rel, row(i));
    ASSERT_FALSE(HasFatalFailure());
    std::vector<std::string> all = held(rel);
    ASSERT_EQ(all.size(), static_cast<std::size_t>(rows));
    // The checkpoint above was another program's: the server's watch makes
    // its record anew within moments (a kill before that leaves a file no
    // start can tell from a copy written over it, refused in words).
    ASSERT_TRUE(WaitUntil([&] {
      const auto record = dal::ReadHeld(path.string() + ".held");
      return record && record->digest == dal::DigestOf(path.string()).first;
    })) << "the record does not tell what the file holds";

    // Moved away before the watch looks, then killed.
    ::kill(pid_, SIGSTOP);
    fs::rename(path, root_ / "moved.db");
    ::kill(pid_, SIGKILL);
    EXPECT_EQ(wait(), 128 + SIGKILL);
    ASSERT_TRUE(fs::exists(path.string() + "-wal")) << "no journal left at the path: the case tests nothing";
    // A copy: a new file (another inode), byte for byte the one moved away.
    if (c.put == Put::kCopyAsTold) fs::copy_file(root_ / "moved.db", root_ / "copy.db");

    const std::size_t from = log().size();
    switch (c.put) {
      case Put::kVeryFileBeforeTheStart:
        fs::rename(root_ / "moved.db", path);
        break;
      case Put::kOlderCopyBeforeTheStart: {
        // Not the file the journals belong to, and no start can tell it for
        // one or the other: refused, both ways named; the copy's way followed.
        fs::copy_file(root_ / "copy.db", path);
        EXPECT_EQ(refusedStart(), 1);
        std::string refusal;
        for (const auto& l : logLines(from)) {
          if (l.starts_with("dal: [../../" + rel + "] stands beside the journals of the file a server last held "
                            "there") && l.find("storage does not start") != std::string::npos) {
            refusal = l;
          }
        }
        const std::string way = "if it is another file (a saved copy), move ";
        ASSERT_NE(refusal.find(way), std::string::npos) << log();
        const auto journals = bracketedBetween(refusal, way, " out of");
        ASSERT_FALSE(journals.empty()) << refusal;
        fs::create_directories(root_ / "aside");
        for (const fs::path& j : journals) fs::rename(j, root_ / "aside" / j.filename());
        break;
      }
      case Put::kVeryFileAsTold:
      case Put::kCopyAsTold: {
        EXPECT_EQ(refusedStart(), 1);
        std::string refusal;
        for (const auto& l : logLines(from)) {
          if (l.starts_with("dal: [../../" + rel + "]") && l.find("storage does not start") != std::string::npos) {
            refusal = l;
          }
        }
        static const std::regex kPut(R"(put the saved \S+ back at \[([^\]]+)\])");
        std::smatch m;
        ASSERT_TRUE(std::regex_search(refusal, m, kPut)) << refusal << "\n" << log();
        ASSERT_EQ(named(m[1]), path.lexically_normal()) << refusal;
        if (c.put == Put::kVeryFileAsTold) {
          fs::rename(root_ / "moved.db", named(m[1]));
        } else {
          fs::copy_file(root_ / "copy.db", named(m[1]));
        }
        break;
      }
    }
    start();
    ASSERT_TRUE(waitForLog("datadeleter: started")) << log();
    ASSERT_LT(stop(), 99);
    const std::vector<std::string> now_ = held(rel);
    // The very file, or an exact copy of it, gets its journals.
    const bool veryFile = c.put != Put::kOlderCopyBeforeTheStart;
    if (veryFile) {
      EXPECT_EQ(now_, all) << now_.size() << " of " << all.size() << (isMain ? " dashboards" : " alert history entries");
    } else {
      EXPECT_EQ(now_, copyHolds) << "the copy is not as it was put back: " << now_.size() << " rows";
    }
    if (c.put == Put::kVeryFileAsTold || c.put == Put::kCopyAsTold) {
      EXPECT_TRUE(waitForLog("dal: [../../" + rel + "] is the very file a server held there when it was ended without "
                             "closing it: the journals a start moved aside"))
          << log();
    }
  }
}

// main.db moved away while the server runs and moved back a few seconds
// later, after the watch wrote what the server held back to its path: the
// file moved back is one the server held before (no restore), and it lacks
// the journal the write-back did away with. The server sets it aside and
// goes on with what it holds, whether its watch or its stop finds it; the
// stop succeeds, the next start runs on every dashboard, and a new series
// gets an id of its own (the stored series keep theirs).
TEST_F(ServerStop, MainDbMovedAwayAndBackWhileTheServerRunsIsNoRestore) {
  const std::string db = "var/lib/korvane/db/";
  for (const bool stopFirst : {false, true}) {
    SCOPED_TRACE(stopFirst ? "the stop finds it" : "the watch finds it");
    for (const char* rel : {"var", "moved.db"}) fs::remove_all(root_ / rel);
    fs::create_directories(root_ / db);
    writeConfig();
    start();
    std::string dashes;
    for (int i = 1; i <= 6; ++i) dashes += std::string(dashes.empty() ? "" : ", ") + "('d-" + std::to_string(i) + "')";
    sql(db + "main.db", "INSERT INTO dash (name) VALUES " + dashes);
    ASSERT_FALSE(HasFatalFailure());
    const auto six = dashboards();
    ASSERT_EQ(six.size(), 6u);
    {
      korvane_test::DatagramSender sender(udpPort_);
      ASSERT_TRUE(sender.Send(
          korvane_test::BuildDatagram("web1", "sys.load", static_cast<std::uint64_t>(std::time(nullptr)), 1)));
      ASSERT_TRUE(WaitUntil([&] { return storedSamples() == 1; })) << log();
    }
    const fs::path path = root_ / db / "main.db";
    fs::rename(path, root_ / "moved.db");
    ASSERT_TRUE(waitForLog("db/main.db] was removed while the server ran: what the server held is written back to it"))
        << log();
    if (stopFirst) ::kill(pid_, SIGSTOP);
    fs::rename(root_ / "moved.db", path);
    const std::string putBack = "dal: [../../" + db + "main.db] was put back while the server ran, but it is a file "
                                "the server held before";
    if (stopFirst) {
      ::kill(pid_, SIGTERM);
      ::kill(pid_, SIGCONT);
      EXPECT_EQ(wait(), 0) << "the stop failed\n" << outputTail();
    } else {
      EXPECT_TRUE(waitForLog(putBack)) << log();
      EXPECT_LT(stop(), 99);
    }
    EXPECT_NE(log().find(putBack), std::string::npos) << log();
    EXPECT_EQ(filesStarting(db, "main.db.put-back-").size(), 1u) << "the file moved back is not set aside";
    start();
    EXPECT_EQ(dashboards(), six) << dashboards().size() << " of 6 dashboards";
    {
      korvane_test::DatagramSender sender(udpPort_);
      ASSERT_TRUE(sender.Send(
          korvane_test::BuildDatagram("web2", "sys.load", static_cast<std::uint64_t>(std::time(nullptr)), 1)));
    }
    EXPECT_TRUE(WaitUntil([&] { return storedSamples() == 2; }, 20s))
        << storedSamples() << " samples stored of 2: a series file set aside (an id given again)\n" << log();
    ASSERT_LT(stop(), 99);
  }
}

// While the watch cannot write a removed database back, its mark says so
// on disk; once the folder takes files again, the watch writes it back and
// the mark goes: nothing is lost, and the next start is not refused.
TEST_F(ServerStop, TheMarkOfADatabaseTheWatchCannotWriteBackGoesOnceItCan) {
  if (::geteuid() != 0) GTEST_SKIP() << "a folder refusing new files needs a mount: mounting takes root";
  const std::string db = "var/lib/korvane/db/";
  writeConfig();
  start();
  ASSERT_LT(stop(), 99);
  sql(db + "main.db", "INSERT INTO dash (name) VALUES ('one'), ('two')");
  ASSERT_FALSE(HasFatalFailure());
  start();
  {
    ReadOnlyFolder readOnly(root_ / db, root_ / "db-rw");
    if (!readOnly.Ok()) GTEST_SKIP() << "cannot bind-mount the storage folder read-only: " << readOnly.Why();
    for (const char* f : {"main.db", "alert.db"}) fs::remove(root_ / "db-rw" / f);
    for (const char* f : {"main.db", "alert.db"}) {
      ASSERT_TRUE(WaitUntil([&] { return !filesStarting("var/log/korvane", besideLog(f) + ".lost-").empty(); }))
          << f << "\n" << log();
      const std::string mark = filesStarting("var/log/korvane", besideLog(f) + ".lost-")[0].filename().string();
      EXPECT_TRUE(waitForLog("until then [../../var/log/korvane/" + mark + "] tells a next start that it is lost"))
          << log();
      // Removed while it must stand (by hand, a cleaner): the watch makes it again.
      fs::remove(root_ / "var/log/korvane" / mark);
      EXPECT_TRUE(WaitUntil([&] { return !filesStarting("var/log/korvane", besideLog(f) + ".lost-").empty(); }))
          << "the mark was not made again: " << f << "\n" << log();
    }
  }
  for (const char* f : {"main.db", "alert.db"}) {
    ASSERT_TRUE(waitForLog("db/" + std::string(f) + "] was removed while the server ran: what the server held is "
                           "written back to it")) << log();
    EXPECT_TRUE(WaitUntil([&] { return filesStarting("var/log/korvane", besideLog(f) + ".lost-").empty(); }))
        << "the mark stayed after the write-back: " << f;
  }
  ASSERT_LT(stop(), 99);
  start();
  ASSERT_LT(stop(), 99);
  EXPECT_EQ(dashboards(), (std::vector<std::string>{"one", "two"}));
}

// ---- The storage directory's lock, from the outside: a folder locked by a
// process that is no server, and a second server that got into the storage
// folder made anew.

class ServerStopSharedFolder : public ServerStop {
 protected:
  // Stops pid with SIGTERM; its exit status, or 99 when it did not end (then killed).
  static int stopSecond(pid_t pid) {
    ::kill(pid, SIGTERM);
    return awaitSecond(pid);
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
  auto backup = std::make_unique<korvane_test::FolderHolder>((root_ / "var/lib/korvane/db").string());
  ASSERT_TRUE(backup->Locked());
  const pid_t holder = backup->Pid();

  EXPECT_EQ(runSecond(), 1);
  EXPECT_EQ(readFile("second.txt"),
            "korvane-server: cannot lock the storage directory \"../../var/lib/korvane/db/\": the folder itself is "
            "locked by another process (pid " + std::to_string(holder) + "), which holds no lock on korvane.lock: a "
            "backup or a script that locks the folder keeps the server from starting until it lets go\n");
  EXPECT_FALSE(fs::exists(root_ / "var/log/korvane/korvane-server.log")) << "the refused server opened the log";

  // Once the backup is done, the server starts.
  backup.reset();
  start();
  ASSERT_TRUE(waitForLog("datadeleter: started")) << log();
  ASSERT_LT(stop(), 99);
}

// A backup that locks the folder and is done while the server waits for the
// holder to name itself keeps nobody out: the server starts.
TEST_F(ServerStopSharedFolder, ABackupThatLetsGoOfTheFolderWhileTheServerWaitsKeepsItOutNot) {
  writeConfig();
  start();  // a first run leaves korvane.lock behind, as a server does
  ASSERT_TRUE(waitForLog("datadeleter: started")) << log();
  ASSERT_LT(stop(), 99);
  korvane_test::FolderHolder backup((root_ / "var/lib/korvane/db").string(), "korvane.lock");
  ASSERT_TRUE(backup.Locked());
  start();
  EXPECT_TRUE(backup.LetGo()) << "the backup let go before the server looked (the wait was not tried)";
  ASSERT_TRUE(waitForLog("datadeleter: started")) << outputTail();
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
    // The second has started once a start more is logged (both log into one file).
    auto starts = [&] {
      const auto lines = logLines();
      return std::count_if(lines.begin(), lines.end(),
                           [](const std::string& l) { return l.starts_with("datadeleter: started"); });
    };
    const auto startsBefore = starts();
    const pid_t pid = launchSecond();
    ASSERT_TRUE(WaitUntil([&] { return ended(pid) || starts() > startsBefore; })) << log();
    if (!ended(pid)) {
      second = pid;
    } else {
      // Refused: the first server locked the new folder first, or its watch
      // was writing its databases back there, with the mark of their loss.
      EXPECT_EQ(stopSecond(pid), 1) << readFile("second.txt");
      const bool locked =
          readFile("second.txt").find("in use by another process (pid " + std::to_string(pid_) + ")") !=
          std::string::npos;
      // (The mark seen beside a database being written back, or beside the
      // journal of one written back already.)
      EXPECT_TRUE(locked || log().find("is missing, and what the server last held of it is lost") != std::string::npos ||
                  log().find("tells that what a server last held of it was lost") != std::string::npos)
          << readFile("second.txt") << log();
    }
  }
  ASSERT_GT(second, 0) << "the first server always took the folder first";
  const std::string lockFile = "[../../var/lib/korvane/db/korvane.lock] was removed or replaced while the server ran";
  ASSERT_TRUE(waitForLog(lockFile + ", and another process (pid " + std::to_string(second) + ") has locked")) << log();

  EXPECT_EQ(stopSecond(second), 0) << "the second server's own stop\n" << readFile("second.txt") << log();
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

// Another server gets into the storage folder removed and made anew, and
// ends, before the first one's watch looks again: the first finds main.db and
// alert.db "replaced" in a folder that is itself new. That is no restore: the
// first server keeps what it held beside the other's files, says so, and its
// stop fails, saying where its own databases are.
TEST_F(ServerStopSharedFolder, AServerWhoseFolderAnotherServerMadeItsOwnFailsItsStop) {
  const std::string db = "var/lib/korvane/db/";
  writeConfig();
  start();
  ASSERT_LT(stop(), 99);
  sql(db + "main.db", "INSERT INTO dash (name) VALUES ('mine-1'), ('mine-2')");
  ASSERT_FALSE(HasFatalFailure());
  start();
  // The first server does not look while the other comes and goes.
  ::kill(pid_, SIGSTOP);
  fs::remove_all(root_ / db);
  fs::create_directories(root_ / db);
  const pid_t second = launchSecond();
  const std::string started = "starting: pid=" + std::to_string(second) + ",";
  ASSERT_TRUE(WaitUntil([&] {
    const std::size_t at = log().find(started);
    return ended(second) || (at != std::string::npos && log().find("datadeleter: started", at) != std::string::npos);
  })) << log();
  EXPECT_EQ(stopSecond(second), 0) << readFile("second.txt");
  ::kill(pid_, SIGCONT);
  for (const char* f : {"main.db", "alert.db"}) {
    EXPECT_TRUE(waitForLog("dal: [../../" + db + f + "] was replaced while the server ran by a file of a storage "
                           "folder that was itself removed and made anew")) << f << "\n" << log();
  }
  ::kill(pid_, SIGTERM);
  EXPECT_EQ(wait(), 1) << "a server whose folder another server made its own stopped with success\n" << outputTail();
  std::string said;
  for (const auto& l : logLines()) {
    if (l.starts_with("dal: [../../" + db + "main.db] was replaced while the server ran by a file of a storage folder "
                      "that was removed and made anew: likely another server's, or a whole storage folder restored while "
                      "the server ran; what this server held is at [")) {
      said = l;
    }
  }
  ASSERT_FALSE(said.empty()) << log();
  // What it names holds the first server's dashboards; following it brings them back.
  const auto kept = bracketedBetween(said, "what this server held is at", ";");
  ASSERT_EQ(kept.size(), 1u) << said;
  EXPECT_EQ(texts(fs::relative(kept[0], root_).string(), "SELECT name FROM dash ORDER BY name"),
            (std::vector<std::string>{"mine-1", "mine-2"}));
  EXPECT_NE(said.find("move [../../" + db + kept[0].filename().string() + "] to [../../" + db + "main.db]"),
            std::string::npos) << said;
  // The next start, on the other's main.db, says so and names the copy.
  const std::size_t from = log().size();
  start();
  ASSERT_TRUE(waitForLog("datadeleter: started")) << log();
  const std::string copy = "../../" + db + kept[0].filename().string();
  EXPECT_NE(log().find("dal: [../../" + db + "main.db] is not the file the last server here held: that one went on "
                       "with [" + copy + "]", from),
            std::string::npos)
      << log().substr(from);
  EXPECT_NE(log().find("move [" + copy + "] to [../../" + db + "main.db]", from), std::string::npos);
  ASSERT_LT(stop(), 99);
}

}  // namespace
