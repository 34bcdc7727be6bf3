// End-to-end intake benchmark: starts a real korvane-server in a temporary
// install tree, sends it N metric datagrams (S sources x M metrics x K
// distinct seconds) from this process, waits until the server has written
// what it will write, counts the rows in the series files, and prints samples
// per second end to end, samples lost (at the socket, in the intake's queue,
// elsewhere), the server's CPU time per sample and its peak RSS.
//
// Two runs, each against a fresh server: one sending as fast as the socket
// takes the datagrams, one at a fixed rate. See bench/README.md.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "../tests/common/datagram.h"
#include "../tests/common/listen_lines.h"
#include "../tests/common/net.h"
#include "../tests/common/temp_tree.h"
#include "../tests/common/wait.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

struct Options {
  std::string server = std::string(KORVANE_BUILD_DIR) + "/src/server/korvane-server";
  std::string share = std::string(KORVANE_SOURCE_DIR) + "/share/korvane";
  int sources = 20;
  int metrics = 25;
  int seconds = 100;
  int rate = 2000;          // datagrams per second of the fixed-rate run
  std::string mode = "both";  // full, rate or both
  int idleSeconds = 10;     // a server idle this long has written what it will write
  bool keep = false;        // keep the temporary trees
  bool cold = false;        // time the first second too (creating every series)
};

void usage() {
  std::cerr << "usage: korvane_intake_bench [--sources S] [--metrics M] [--seconds K] [--rate R]\n"
               "                            [--mode full|rate|both] [--idle SECS] [--server PATH]\n"
               "                            [--share DIR] [--keep] [--cold]\n";
}

bool parse(int argc, char** argv, Options* o) {
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto next = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
    try {
      if (a == "--sources") o->sources = std::stoi(next());
      else if (a == "--metrics") o->metrics = std::stoi(next());
      else if (a == "--seconds") o->seconds = std::stoi(next());
      else if (a == "--rate") o->rate = std::stoi(next());
      else if (a == "--mode") o->mode = next();
      else if (a == "--idle") o->idleSeconds = std::stoi(next());
      else if (a == "--server") o->server = next();
      else if (a == "--share") o->share = next();
      else if (a == "--keep") o->keep = true;
      else if (a == "--cold") o->cold = true;
      else return false;
    } catch (const std::exception&) {
      return false;
    }
  }
  return o->sources > 0 && o->metrics > 0 && o->seconds > 0 && o->rate > 0 &&
         (o->mode == "full" || o->mode == "rate" || o->mode == "both");
}

std::string readFile(const fs::path& p) { return korvane_test::ReadFile(p.string()); }

// The rows of one series file; 0 when it cannot be read (yet). Once the
// server has stopped, the files are read as immutable: no locks and no
// shared index to set up for each of a fleet's files.
std::uint64_t fileRows(const fs::path& file, bool stopped = false) {
  std::uint64_t n = 0;
  sqlite3* db = nullptr;
  const std::string uri = "file:" + file.string() + "?immutable=1";
  if ((stopped ? sqlite3_open_v2(uri.c_str(), &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI, nullptr)
               : sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr)) == SQLITE_OK) {
    sqlite3_busy_timeout(db, 5000);
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT count(*) FROM datapoints", -1, &st, nullptr) == SQLITE_OK &&
        sqlite3_step(st) == SQLITE_ROW) {
      n = static_cast<std::uint64_t>(sqlite3_column_int64(st, 0));
    }
    sqlite3_finalize(st);
  }
  sqlite3_close_v2(db);
  return n;
}

// The series files under the database directory.
std::vector<fs::path> seriesFiles(const fs::path& dbDir) {
  std::vector<fs::path> files;
  std::error_code ec;
  for (int sub = 0; sub < 100; ++sub) {
    char name[4];
    std::snprintf(name, sizeof name, "%02d", sub);
    const fs::path dir = dbDir / name;
    if (!fs::is_directory(dir, ec)) continue;
    for (const auto& entry : fs::directory_iterator(dir, ec)) {
      if (entry.path().extension() == ".db") files.push_back(entry.path());
    }
  }
  return files;
}

// The rows in every series file under the database directory of a stopped server.
std::uint64_t countRows(const fs::path& dbDir) {
  std::uint64_t total = 0;
  for (const fs::path& f : seriesFiles(dbDir)) total += fileRows(f, true);
  return total;
}

// The series files with the highest ids: the series created last, whose
// samples are sent last in every second.
std::vector<fs::path> newestFiles(const fs::path& dbDir, std::size_t n) {
  std::vector<fs::path> files = seriesFiles(dbDir);
  std::sort(files.begin(), files.end(), [](const fs::path& a, const fs::path& b) {
    return std::stoull(a.stem().string()) > std::stoull(b.stem().string());
  });
  if (files.size() > n) files.resize(n);
  return files;
}

// Peak resident set size of a process in KiB (VmHWM), 0 when unknown.
long peakRssKiB(pid_t pid) {
  std::istringstream in(readFile("/proc/" + std::to_string(pid) + "/status"));
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  }
  return 0;
}

// Datagrams the kernel dropped at the UDP socket bound to 127.0.0.1:port
// (the last column of /proc/net/udp).
std::uint64_t socketDrops(int port) {
  char local[32];
  std::snprintf(local, sizeof local, "0100007F:%04X", port);
  std::istringstream in(readFile("/proc/net/udp"));
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream f(line);
    std::string slot, addr;
    f >> slot >> addr;
    if (addr != local) continue;
    std::string last, field;
    while (f >> field) last = field;
    return std::stoull(last);
  }
  return 0;
}

// The server's user and system CPU seconds.
double cpuSeconds(pid_t pid) {
  const std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
  const auto close = stat.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream f(stat.substr(close + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  // Fields from the state (3rd) on; utime and stime are the 14th and 15th.
  for (int i = 3; i <= 15 && (f >> field); ++i) {
    if (i == 14) utime = std::stoull(field);
    if (i == 15) stime = std::stoull(field);
  }
  return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// The datagrams the intake counted as dropped on its full queue, from its log lines.
std::uint64_t queueDrops(const std::string& log) {
  static const std::string kLine = "udp: queue full, dropped ";
  std::uint64_t total = 0;
  for (std::size_t at = log.find(kLine); at != std::string::npos; at = log.find(kLine, at + 1)) {
    total += std::stoull(log.substr(at + kLine.size()));
  }
  return total;
}

struct Result {
  bool ok = false;
  std::uint64_t sent = 0, stored = 0, socketLost = 0, queueLost = 0;
  double sendSecs = 0, endToEndSecs = 0, cpuSecs = 0;
  double lagSecs = 0;      // from the last send to the last sample on disk
  double warmSecs = 0;     // from the first send of the untimed first second until every series file existed
  double warmCpuSecs = 0;  // the server's CPU time until then
  long peakRss = 0;
};

// The server in a temporary tree (kept after the run with --keep), listening
// on ports of the kernel's choice: Start reads the intake's from the log.
class ServerTree {
 public:
  explicit ServerTree(const Options& o) : opts_(o) {
    for (const char* d : {"usr/sbin", "usr/share", "etc/korvane", "var/lib/korvane/db", "var/log/korvane"}) {
      fs::create_directories(root_ / d);
    }
    fs::copy(o.share, root_ / "usr/share/korvane", fs::copy_options::recursive);
    std::ofstream(root_ / "etc/korvane/server.cfg")
        << "listen.web-ui = 127.0.0.1:0\nlisten.agent-data = 127.0.0.1:0\nlisten.agent-metrics = 127.0.0.1:0\n";
  }
  ~ServerTree() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }

  bool Start() {
    pid_ = ::fork();
    if (pid_ == 0) {
      (void)::chdir((root_ / "usr/sbin").c_str());
      std::string bin = opts_.server, f = "-f";
      char* argv[] = {bin.data(), f.data(), nullptr};
      ::execv(bin.c_str(), argv);
      ::_exit(127);
    }
    bool ended = false;
    korvane_test::WaitUntil([&] {
      ended = ::waitpid(pid_, nullptr, WNOHANG) == pid_;
      return ended || Log().find("udp: started, listening on") != std::string::npos;
    });
    if (ended) pid_ = -1;
    std::vector<std::string> lines;
    for (std::istringstream in(Log()); std::getline(in, lines.emplace_back());) {
      if (lines.back().size() > 27) lines.back().erase(0, 27);
    }
    udpPort_ = korvane_test::ListenPort(lines, "udp");
    if (!ended && udpPort_ > 0) return true;
    std::cerr << "korvane-server did not start its UDP intake; log:\n" << Log() << "\n";
    return false;
  }

  // SIGTERM and wait (at most 60 s); returns true on a clean exit.
  bool Stop() {
    ::kill(pid_, SIGTERM);
    const auto end = Clock::now() + 60s;
    while (Clock::now() < end) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return WIFEXITED(status);
      }
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }

  std::string Log() const { return readFile(root_ / "var/log/korvane/korvane-server.log"); }
  fs::path DbDir() const { return root_ / "var/lib/korvane/db"; }
  int UdpPort() const { return udpPort_; }
  pid_t Pid() const { return pid_; }
  const fs::path& Root() const { return root_; }

 private:
  const Options& opts_;
  korvane_test::TempTree tree_{"korvane-intake-bench"};
  fs::path root_{tree_.Path()};
  pid_t pid_ = -1;
  int udpPort_ = 0;
};

Result run(const Options& o, int rate) {
  Result r;
  ServerTree tree(o);
  if (!tree.Start()) return r;

  korvane_test::DatagramSender sender(tree.UdpPort());

  std::vector<std::string> sources, metrics;
  for (int s = 0; s < o.sources; ++s) sources.push_back("bench-src-" + std::to_string(s));
  for (int m = 0; m < o.metrics; ++m) metrics.push_back("bench.metric." + std::to_string(m));
  const std::uint64_t base = static_cast<std::uint64_t>(std::time(nullptr)) - o.seconds;
  // Second k of every series; paced at the fixed rate once the clock runs.
  const auto gap = rate > 0 ? std::chrono::nanoseconds(1'000'000'000LL / rate) : 0ns;
  auto due = Clock::now();
  auto send = [&](int k, bool paced) {
    for (const auto& src : sources) {
      for (const auto& metric : metrics) {
        const std::string d = korvane_test::BuildDatagram(src, metric, base + k, static_cast<double>(k));
        if (paced && rate > 0) {
          // Sleeps only when more than a millisecond ahead: sleeping per
          // datagram could not keep rates of tens of thousands a second.
          due += gap;
          if (due - Clock::now() > 1ms) std::this_thread::sleep_until(due);
        }
        if (sender.Send(d)) ++r.sent;
      }
    }
  };
  const std::uint64_t seriesCount = sources.size() * metrics.size();

  // Unless the run is cold, the first second creates every series (sources,
  // series rows and files) before the clock starts: the figures are then
  // those of a running server, not of its fleet's first minute. It is sent at
  // the run's rate (a fleet's new series come at the pace of its reports),
  // and the time until every series file exists is reported.
  int first = 0;
  if (!o.cold) {
    const auto w0 = Clock::now();
    due = w0;
    send(0, true);
    const auto end = Clock::now() + 600s;
    while (seriesFiles(tree.DbDir()).size() < seriesCount && Clock::now() < end) std::this_thread::sleep_for(50ms);
    r.warmSecs = std::chrono::duration<double>(Clock::now() - w0).count();
    r.warmCpuSecs = cpuSeconds(tree.Pid());
    for (const fs::path& p : newestFiles(tree.DbDir(), 16)) {
      while (fileRows(p) < 1 && Clock::now() < end) std::this_thread::sleep_for(20ms);
    }
    first = 1;
  }
  const std::uint64_t warm = r.sent;

  const double cpu0 = cpuSeconds(tree.Pid());
  const auto t0 = Clock::now();
  due = t0;
  for (int k = first; k < o.seconds; ++k) send(k, true);
  const auto sendEnd = Clock::now();
  r.sendSecs = std::chrono::duration<double>(sendEnd - t0).count();
  r.sent -= warm;

  // Wait until every sample is in its file. The newest series get the last
  // samples of every second, so a few of their files are watched closely:
  // once they are complete, everything is. When some of their samples were
  // lost the wait ends once the server has used no CPU to speak of for
  // idleSeconds (longer than it holds samples before writing them); the end
  // is then the last moment it worked.
  const std::uint64_t perSeries = static_cast<std::uint64_t>(o.seconds);
  const std::vector<fs::path> probes = newestFiles(tree.DbDir(), std::min<std::uint64_t>(seriesCount, 16));
  auto reached = Clock::now();
  auto lastWork = Clock::now();
  double lastCpu = cpuSeconds(tree.Pid());
  auto lastCpuAt = Clock::now();
  for (;;) {
    bool done = true;
    for (const fs::path& p : probes) done = done && fileRows(p) >= perSeries;
    const auto now = Clock::now();
    if (done) {
      reached = now;
      break;
    }
    if (now - lastCpuAt >= 1s) {
      // CPU time comes in clock ticks: a second's window sees an idle
      // server's stray tick as the 1 % it is.
      const double cpu = cpuSeconds(tree.Pid());
      if (cpu - lastCpu > 0.05) lastWork = lastCpuAt + (now - lastCpuAt) / 2;  // more than 5 % of a core
      lastCpu = cpu;
      lastCpuAt = now;
    }
    if (now - lastWork > std::chrono::seconds(o.idleSeconds)) {
      reached = lastWork;
      break;
    }
    std::this_thread::sleep_for(5ms);
  }
  r.endToEndSecs = std::chrono::duration<double>(reached - t0).count();
  r.lagSecs = std::chrono::duration<double>(reached - sendEnd).count();
  r.peakRss = peakRssKiB(tree.Pid());
  r.cpuSecs = cpuSeconds(tree.Pid()) - cpu0;
  r.socketLost = socketDrops(tree.UdpPort());
  if (!tree.Stop()) std::cerr << "korvane-server did not stop cleanly\n";
  const std::uint64_t total = countRows(tree.DbDir());
  r.stored = total > warm ? total - warm : 0;
  r.queueLost = queueDrops(tree.Log());
  if (o.keep) std::cout << "  tree kept in " << tree.Root() << "\n";
  r.ok = true;
  return r;
}

void print(const char* name, const Result& r) {
  const std::uint64_t lost = r.sent > r.stored ? r.sent - r.stored : 0;
  std::printf("%s\n", name);
  std::printf("  datagrams sent           %llu in %.2f s (%.0f/s)\n", static_cast<unsigned long long>(r.sent),
              r.sendSecs, r.sendSecs > 0 ? r.sent / r.sendSecs : 0.0);
  std::printf("  samples stored           %llu\n", static_cast<unsigned long long>(r.stored));
  std::printf("  samples lost             %llu (%.2f%%): %llu at the socket, %llu in the intake queue\n",
              static_cast<unsigned long long>(lost), r.sent ? 100.0 * lost / r.sent : 0.0,
              static_cast<unsigned long long>(r.socketLost), static_cast<unsigned long long>(r.queueLost));
  std::printf("  persisted                %.0f samples/s (%.2f s from first send to last row)\n",
              r.endToEndSecs > 0 ? r.stored / r.endToEndSecs : 0.0, r.endToEndSecs);
  std::printf("  last sample on disk      %.2f s after the last send\n", r.lagSecs);
  if (r.warmSecs > 0) {
    std::printf("  first second (new series) every series file existed %.2f s after its first send (%.2f s of CPU)\n",
                r.warmSecs, r.warmCpuSecs);
  }
  std::printf("  server CPU               %.2f s, %.1f us per sample stored\n", r.cpuSecs,
              r.stored ? 1e6 * r.cpuSecs / r.stored : 0.0);
  std::printf("  server peak RSS          %.1f MiB\n", r.peakRss / 1024.0);
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  if (!parse(argc, argv, &o)) {
    usage();
    return 2;
  }
  if (o.keep) ::setenv("KEEP_TREE", "1", 1);  // the temporary trees stay
  const std::uint64_t n = static_cast<std::uint64_t>(o.sources) * o.metrics * o.seconds;
  std::printf("intake benchmark: %d sources x %d metrics x %d seconds = %llu datagrams, %u cores\n", o.sources,
              o.metrics, o.seconds, static_cast<unsigned long long>(n), std::thread::hardware_concurrency());
  int status = 0;
  if (o.mode == "full" || o.mode == "both") {
    Result r = run(o, 0);
    if (r.ok) print("as fast as the socket takes them:", r);
    status |= r.ok ? 0 : 1;
  }
  if (o.mode == "rate" || o.mode == "both") {
    Result r = run(o, o.rate);
    char name[64];
    std::snprintf(name, sizeof name, "at a fixed rate of %d datagrams/s:", o.rate);
    if (r.ok) print(name, r);
    status |= r.ok ? 0 : 1;
  }
  return status;
}
