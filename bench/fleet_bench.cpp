// The whole server at fleet shape, measured from outside. A fleet of A agents
// each sends M series, one sample per series every P seconds (10,000 x 61
// every 50 s: 610,000 series, 12,200 samples/s), as metric datagrams to a
// real korvane-server (-f, temporary tree). Three modes:
//
//   fleet   the fleet's intake, plus thresholded graphs created through the
//           web API (T graphs of one thresholded metric per agent), the
//           alerter's runs over them, and a dashboard load of Q datapoints
//           queries a second (a week of one series each). Reports the
//           intake lag, samples lost, the alerter's run times, the queries'
//           p50 and p99, the server's CPU per sample and its peak RSS.
//   intake  a fresh server's intake alone, timed from the first send: every
//           series is created in the first round.
//   carbon  the same as intake against a carbon cache (TCP plaintext
//           protocol, throttles off) in a temporary directory.
//
// See bench/README.md.
#include <fcntl.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "../tests/common/datagram.h"
#include "../tests/common/launch.h"
#include "../tests/common/net.h"
#include "../tests/common/temp_tree.h"
#include "../tests/common/wait.h"
#include "../tests/httpd/http_client.h"
#include "flags.h"
#include "intake_measure.h"
#include "server_process.h"

namespace {

namespace fs = std::filesystem;
using bench::Clock;
using namespace std::chrono_literals;
using httpd::testing::Reply;

constexpr std::uint64_t kWeek = 7 * 86400;

struct Options {
  std::string mode = "fleet";  // fleet, intake or carbon
  std::string server = std::string(KORVANE_BUILD_DIR) + "/src/server/korvane-server";
  std::string share = std::string(KORVANE_SOURCE_DIR) + "/share/korvane";
  std::string carbon = "/usr/bin/carbon-cache";
  std::string carbonRetention = "50s:6h";
  int agents = 10000;
  int metrics = 61;
  int period = 50;        // seconds between two samples of a series
  int seconds = 600;      // fleet: the measured window; intake, carbon: the run (whole rounds)
  int thresholds = 10;    // thresholded graphs per agent
  int queries = 20;       // datapoints queries a second
  int history = 200;      // series holding a week of samples: the ones queried
  int historyRate = 100000;
  int clients = 4;        // HTTP clients setting up graphs, and sending the queries
  int idleSeconds = 20;
  bool keep = false;
};

void usage() {
  std::cerr << "usage: korvane_fleet_bench [--mode fleet|intake|carbon] [--agents A] [--metrics M] [--period P]\n"
               "                           [--seconds S] [--thresholds T] [--queries Q] [--history H]\n"
               "                           [--history-rate R] [--clients C] [--idle SECS] [--server PATH]\n"
               "                           [--share DIR] [--carbon PATH] [--carbon-retention R] [--keep]\n";
}

bool parse(int argc, char** argv, Options* o) {
  if (!bench::ParseFlags(argc, argv,
                         {{"--mode", &o->mode}, {"--agents", &o->agents}, {"--metrics", &o->metrics},
                          {"--period", &o->period}, {"--seconds", &o->seconds}, {"--thresholds", &o->thresholds},
                          {"--queries", &o->queries}, {"--history", &o->history},
                          {"--history-rate", &o->historyRate}, {"--clients", &o->clients},
                          {"--idle", &o->idleSeconds}, {"--server", &o->server}, {"--share", &o->share},
                          {"--carbon", &o->carbon}, {"--carbon-retention", &o->carbonRetention},
                          {"--keep", &o->keep}})) {
    return false;
  }
  return (o->mode == "fleet" || o->mode == "intake" || o->mode == "carbon") && o->agents > 0 && o->metrics > 0 &&
         o->metrics <= 100 && o->period > 0 && o->seconds >= o->period && o->thresholds >= 0 &&
         o->thresholds <= o->metrics && o->queries >= 0 && o->history >= 0 && o->historyRate > 0 &&
         o->clients > 0 && o->clients <= 64 && o->idleSeconds > 0;
}

double secondsBetween(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double>(b - a).count(); }

// Percentile p (0..100) of sorted values; 0 when there are none.
double percentile(const std::vector<double>& sorted, double p) {
  if (sorted.empty()) return 0;
  const auto i = static_cast<std::size_t>(p / 100.0 * static_cast<double>(sorted.size() - 1) + 0.5);
  return sorted[std::min(i, sorted.size() - 1)];
}

// The fleet: agent a sends its M series together, series s = a * M + m.
struct Fleet {
  std::vector<std::string> sources, metrics;
  int period = 50;

  explicit Fleet(const Options& o) : period(o.period) {
    char name[32];
    for (int a = 0; a < o.agents; ++a) {
      std::snprintf(name, sizeof name, "fleet-agent-%05d", a);
      sources.push_back(name);
    }
    for (int m = 0; m < o.metrics; ++m) {
      std::snprintf(name, sizeof name, "fleet.m%02d", m);
      metrics.push_back(name);
    }
  }
  std::size_t Series() const { return sources.size() * metrics.size(); }
  double Rate() const { return static_cast<double>(Series()) / period; }
  const std::string& Source(std::size_t s) const { return sources[s / metrics.size()]; }
  const std::string& Metric(std::size_t s) const { return metrics[s % metrics.size()]; }
};

// Sends the fleet's rounds at its rate: round k is one sample of every series,
// stamped with the Unix second it is due. Runs on one thread; the counters
// and the newest sample are read by others.
class FleetSender {
 public:
  using Sink = std::function<void(std::size_t series, std::uint64_t ts, double value)>;
  struct Sample {
    std::size_t series = 0;
    std::uint64_t ts = 0;
    Clock::time_point at;
  };

  FleetSender(const Fleet& fleet, Sink sink) : fleet_(fleet), sink_(std::move(sink)) {}

  // Sends at most maxRounds rounds, fewer when Finish() was called (the
  // round under way is completed).
  void Run(int maxRounds) {
    bench::Pacer pacer(fleet_.Rate());
    pacer.Restart();
    const auto start = pacer.Due();
    const auto unix0 = static_cast<std::uint64_t>(std::time(nullptr));
    for (int k = 0; k < maxRounds && !finish_; ++k) {
      for (std::size_t s = 0; s < fleet_.Series(); ++s) {
        pacer.Next();
        const auto ts = unix0 + static_cast<std::uint64_t>(
                                    std::chrono::duration_cast<std::chrono::seconds>(pacer.Due() - start).count());
        sink_(s, ts, static_cast<double>(k));
        sent_.fetch_add(1, std::memory_order_relaxed);
        if (s + kLast >= fleet_.Series()) lastStamps_[s + kLast - fleet_.Series()] = ts;
        if ((s & 255) == 0) {
          std::lock_guard lock(mu_);
          newest_ = {s, ts, Clock::now()};
        }
      }
      rounds_ = k + 1;
      lastSend_ = Clock::now();
    }
  }
  void Finish() { finish_ = true; }
  // The series sent last in a round, and their stamps in the latest round
  // (read once Run has returned).
  static constexpr std::size_t kLast = 16;
  std::vector<std::pair<std::size_t, std::uint64_t>> LastOfRound() const {
    std::vector<std::pair<std::size_t, std::uint64_t>> out;
    for (std::size_t i = 0; i < kLast; ++i) {
      if (i + fleet_.Series() >= kLast) out.push_back({i + fleet_.Series() - kLast, lastStamps_[i]});
    }
    return out;
  }
  std::uint64_t Sent() const { return sent_.load(std::memory_order_relaxed); }
  int Rounds() const { return rounds_; }
  Clock::time_point LastSend() const { return lastSend_; }
  Sample Newest() const {
    std::lock_guard lock(mu_);
    return newest_;
  }

 private:
  const Fleet& fleet_;
  Sink sink_;
  std::atomic<bool> finish_{false};
  std::atomic<std::uint64_t> sent_{0};
  std::atomic<int> rounds_{0};
  std::atomic<Clock::time_point> lastSend_{Clock::time_point()};
  mutable std::mutex mu_;
  Sample newest_;
  std::uint64_t lastStamps_[kLast] = {};
};

// The series files of a running server, found through its main.db.
class SeriesIndex {
 public:
  explicit SeriesIndex(const fs::path& dbDir) : dbDir_(dbDir) {
    if (sqlite3_open_v2((dbDir / "main.db").c_str(), &db_, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK) {
      sqlite3_busy_timeout(db_, 5000);
    }
  }
  ~SeriesIndex() { sqlite3_close_v2(db_); }
  SeriesIndex(const SeriesIndex&) = delete;
  SeriesIndex& operator=(const SeriesIndex&) = delete;

  // The file of the series; empty when it has no id yet.
  fs::path File(const std::string& source, const std::string& metric) {
    sqlite3_stmt* st = nullptr;
    std::int64_t id = 0;
    if (sqlite3_prepare_v2(db_, "SELECT id FROM series WHERE source = ?1 AND metric = ?2", -1, &st, nullptr) ==
        SQLITE_OK) {
      sqlite3_bind_text(st, 1, source.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(st, 2, metric.c_str(), -1, SQLITE_TRANSIENT);
      if (sqlite3_step(st) == SQLITE_ROW) id = sqlite3_column_int64(st, 0);
    }
    sqlite3_finalize(st);
    if (id <= 0) return {};
    char rel[40];
    std::snprintf(rel, sizeof rel, "%02lld/%05lld.db", static_cast<long long>(id % 100), static_cast<long long>(id));
    return dbDir_ / rel;
  }

  // The files of the last n series the fleet sends in a round (waited for, at
  // most a minute: their ids come with their first samples).
  std::vector<fs::path> LastFiles(const Fleet& fleet, std::size_t n) {
    std::vector<fs::path> out;
    const auto end = Clock::now() + 60s;
    for (std::size_t s = fleet.Series() - std::min(n, fleet.Series()); s < fleet.Series(); ++s) {
      fs::path p;
      while ((p = File(fleet.Source(s), fleet.Metric(s))).empty() && Clock::now() < end) {
        std::this_thread::sleep_for(50ms);
      }
      if (!p.empty()) out.push_back(p);
    }
    return out;
  }

 private:
  fs::path dbDir_;
  sqlite3* db_ = nullptr;
};

// True when the series file holds a sample at ts (it may not exist yet).
bool hasSample(const fs::path& file, std::uint64_t ts) {
  sqlite3* db = nullptr;
  bool found = false;
  if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK) {
    sqlite3_busy_timeout(db, 5000);
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT 1 FROM datapoints WHERE ts = ?1", -1, &st, nullptr) == SQLITE_OK) {
      sqlite3_bind_int64(st, 1, static_cast<sqlite3_int64>(ts));
      found = sqlite3_step(st) == SQLITE_ROW;
    }
    sqlite3_finalize(st);
  }
  sqlite3_close_v2(db);
  return found;
}

// A keep-alive HTTP connection to the web UI port; reconnects after a failure.
class HttpConn {
 public:
  explicit HttpConn(int port) : port_(port) {}
  ~HttpConn() { close(); }
  HttpConn(const HttpConn&) = delete;
  HttpConn& operator=(const HttpConn&) = delete;

  Reply Do(const std::string& request) {
    if (fd_ < 0) fd_ = httpd::testing::Connect(port_);
    if (fd_ < 0) return {};
    Reply r;
    if (httpd::testing::SendAll(fd_, request)) r = httpd::testing::ReadReply(fd_, &pending_, 30000);
    if (r.status == 0 || r.headers["connection"] == "close") close();
    return r;
  }

 private:
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    pending_.clear();
  }
  int port_;
  int fd_ = -1;
  std::string pending_;
};

std::string jsonPost(const std::string& path, const std::string& body) {
  return httpd::testing::Post(path, body, "Content-Type: application/json\r\n");
}

// ---- carbon ----

// A carbon cache in a temporary directory: its own carbon.conf and
// storage-schemas.conf, throttles off, every listener on 127.0.0.1 at ports
// the kernel handed out as free (carbon cannot tell which port it bound).
class CarbonCache {
 public:
  CarbonCache(const Options& o) : opts_(o) {}
  ~CarbonCache() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  CarbonCache(const CarbonCache&) = delete;
  CarbonCache& operator=(const CarbonCache&) = delete;

  bool Start() {
    std::vector<int> ports;
    return korvane_test::LaunchOnFreePorts(
        3, [&](const std::vector<int>& p) { return launch(p); }, &ports);
  }

  // SIGTERM and wait (at most 120 s: it writes what it holds first).
  void Stop() {
    ::kill(pid_, SIGTERM);
    const auto end = Clock::now() + 120s;
    while (Clock::now() < end) {
      if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
        pid_ = -1;
        return;
      }
      std::this_thread::sleep_for(20ms);
    }
  }

  pid_t Pid() const { return pid_; }
  int LinePort() const { return linePort_; }
  fs::path WhisperDir() const { return fs::path(tree_.Path()) / "storage/whisper"; }
  // The whisper file of a metric: its dotted name as directories.
  fs::path File(const std::string& name) const {
    std::string rel = name;
    std::replace(rel.begin(), rel.end(), '.', '/');
    return WhisperDir() / (rel + ".wsp");
  }

 private:
  korvane_test::Launch launch(const std::vector<int>& p) {
    const std::string d = tree_.Path();
    tree_.Write("conf/carbon.conf",
                "[cache]\n"
                "STORAGE_DIR = " + d + "/storage/\n"
                "LOCAL_DATA_DIR = " + d + "/storage/whisper/\n"
                "WHITELISTS_DIR = " + d + "/storage/lists/\n"
                "CONF_DIR = " + d + "/conf/\n"
                "LOG_DIR = " + d + "/log/\n"
                "PID_DIR = " + d + "/run/\n"
                "ENABLE_LOGROTATION = False\n"
                "MAX_CACHE_SIZE = inf\n"
                "MAX_UPDATES_PER_SECOND = inf\n"
                "MAX_CREATES_PER_MINUTE = inf\n"
                "LINE_RECEIVER_INTERFACE = 127.0.0.1\n"
                "LINE_RECEIVER_PORT = " + std::to_string(p[0]) + "\n"
                "ENABLE_UDP_LISTENER = False\n"
                "PICKLE_RECEIVER_INTERFACE = 127.0.0.1\n"
                "PICKLE_RECEIVER_PORT = " + std::to_string(p[1]) + "\n"
                "CACHE_QUERY_INTERFACE = 127.0.0.1\n"
                "CACHE_QUERY_PORT = " + std::to_string(p[2]) + "\n"
                "LOG_LISTENER_CONN_SUCCESS = False\n"
                "LOG_UPDATES = False\n"
                "LOG_CREATES = False\n"
                "LOG_CACHE_HITS = False\n"
                "WHISPER_AUTOFLUSH = False\n"
                "WHISPER_FALLOCATE_CREATE = True\n"
                "CARBON_METRIC_INTERVAL = 0\n");
    tree_.Write("conf/storage-schemas.conf", "[fleet]\npattern = .*\nretentions = " + opts_.carbonRetention + "\n");
    for (const char* sub : {"storage/whisper", "storage/lists", "log", "run"}) fs::create_directories(fs::path(d) / sub);
    const std::string out = d + "/log/stdout.log";
    pid_ = ::fork();
    if (pid_ == 0) {
      const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (fd >= 0) {
        ::dup2(fd, 1);
        ::dup2(fd, 2);
      }
      std::string bin = opts_.carbon, config = "--config=" + d + "/conf/carbon.conf",
                  pidfile = "--pidfile=" + d + "/run/carbon-cache.pid", nodaemon = "--nodaemon", start = "start";
      char* argv[] = {bin.data(), config.data(), pidfile.data(), nodaemon.data(), start.data(), nullptr};
      ::execv(bin.c_str(), argv);
      ::_exit(127);
    }
    const auto end = Clock::now() + 60s;
    while (Clock::now() < end) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        const std::string text = korvane_test::ReadFile(out);
        if (text.find("Address already in use") != std::string::npos) return korvane_test::Launch::kPortTaken;
        std::cerr << "carbon-cache ended; its output:\n" << text << "\n";
        return korvane_test::Launch::kFailed;
      }
      const int fd = korvane_test::ConnectLoopback(p[0]);
      if (fd >= 0) {
        ::close(fd);
        linePort_ = p[0];
        return korvane_test::Launch::kStarted;
      }
      std::this_thread::sleep_for(100ms);
    }
    std::cerr << "carbon-cache did not listen within a minute\n";
    return korvane_test::Launch::kFailed;
  }

  const Options& opts_;
  korvane_test::TempTree tree_{"korvane-carbon-bench"};
  pid_t pid_ = -1;
  int linePort_ = 0;
};

std::uint32_t be32(const unsigned char* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

// The points of a whisper file's first archive stamped at or after since.
std::uint64_t whisperPoints(const fs::path& file, std::uint64_t since) {
  const std::string b = korvane_test::ReadFile(file.string());
  if (b.size() < 28) return 0;
  const auto* u = reinterpret_cast<const unsigned char*>(b.data());
  const std::uint32_t offset = be32(u + 16), points = be32(u + 24);
  std::uint64_t n = 0;
  for (std::uint64_t i = 0; i < points && offset + 12 * i + 12 <= b.size(); ++i) {
    const std::uint32_t ts = be32(u + offset + 12 * i);
    if (ts != 0 && ts >= since) ++n;
  }
  return n;
}

// The points in every whisper file under dir stamped at or after since.
std::uint64_t countWhisper(const fs::path& dir, std::uint64_t since) {
  std::uint64_t total = 0;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (it->path().extension() == ".wsp") total += whisperPoints(it->path(), since);
  }
  return total;
}

// Lines of the plaintext protocol, written to one TCP connection at least
// every 10 ms.
class LineSender {
 public:
  explicit LineSender(int port) : fd_(korvane_test::ConnectLoopback(port)) {}
  ~LineSender() {
    Flush();
    if (fd_ >= 0) ::close(fd_);
  }
  LineSender(const LineSender&) = delete;
  LineSender& operator=(const LineSender&) = delete;
  bool Ok() const { return fd_ >= 0; }
  void Send(const std::string& name, double value, std::uint64_t ts) {
    char line[160];
    const int n = std::snprintf(line, sizeof line, "%s %g %llu\n", name.c_str(), value,
                                static_cast<unsigned long long>(ts));
    buf_.append(line, static_cast<std::size_t>(n));
    if (buf_.size() >= 65536 || Clock::now() - flushed_ >= 10ms) Flush();
  }
  void Flush() {
    if (fd_ >= 0 && !buf_.empty() && !httpd::testing::SendAll(fd_, buf_)) failed_ = true;
    buf_.clear();
    flushed_ = Clock::now();
  }
  bool Failed() const { return failed_; }

 private:
  int fd_;
  std::string buf_;
  Clock::time_point flushed_ = Clock::now();
  bool failed_ = false;
};

// ---- intake and carbon runs ----

struct IntakeResult {
  std::uint64_t sent = 0, stored = 0, socketLost = 0, queueLost = 0;
  int rounds = 0;
  bool udp = false;
  double sendSecs = 0, lagSecs = 0, cpuSecs = 0;
  long peakRssKiB = 0;
};

void printIntake(const char* name, const Fleet& fleet, const IntakeResult& r) {
  const std::uint64_t lost = r.sent > r.stored ? r.sent - r.stored : 0;
  std::printf("%s: %zu series, %.0f samples/s, %d rounds from a fresh start\n", name, fleet.Series(), fleet.Rate(),
              r.rounds);
  std::printf("  samples sent             %llu in %.1f s\n", static_cast<unsigned long long>(r.sent), r.sendSecs);
  std::printf("  samples stored           %llu\n", static_cast<unsigned long long>(r.stored));
  std::printf("  samples lost             %llu", static_cast<unsigned long long>(lost));
  if (r.udp) {
    std::printf(" (%llu at the UDP socket, %llu in the intake queue)", static_cast<unsigned long long>(r.socketLost),
                static_cast<unsigned long long>(r.queueLost));
  }
  std::printf("\n");
  std::printf("  last sample on disk      %.1f s after the last send\n", r.lagSecs);
  std::printf("  CPU                      %.1f s, %.1f us per sample sent\n", r.cpuSecs,
              r.sent ? 1e6 * r.cpuSecs / static_cast<double>(r.sent) : 0.0);
  std::printf("  peak RSS                 %.1f MiB\n", r.peakRssKiB / 1024.0);
}

int runIntake(const Options& o, const Fleet& fleet) {
  const int rounds = o.seconds / o.period;
  bench::ServerProcess srv(o.server, o.share, "", o.keep, "korvane-fleet-bench");
  if (!srv.Start()) return 1;
  korvane_test::DatagramSender udp(srv.UdpPort());
  FleetSender sender(fleet, [&](std::size_t s, std::uint64_t ts, double v) {
    (void)udp.Send(korvane_test::BuildDatagram(fleet.Source(s), fleet.Metric(s), ts, v));
  });
  IntakeResult r;
  const double cpu0 = bench::CpuSeconds(srv.Pid());
  const auto t0 = Clock::now();
  sender.Run(rounds);
  r.sendSecs = secondsBetween(t0, sender.LastSend());
  SeriesIndex index(srv.DbDir());
  const std::vector<fs::path> last = index.LastFiles(fleet, 16);
  const auto reached = bench::WaitWritten(
      srv.Pid(),
      [&] {
        for (const fs::path& p : last) {
          if (bench::FileRows(p) < static_cast<std::uint64_t>(rounds)) return false;
        }
        return !last.empty();
      },
      std::chrono::seconds(o.idleSeconds));
  r.lagSecs = secondsBetween(sender.LastSend(), reached);
  r.cpuSecs = bench::CpuSeconds(srv.Pid()) - cpu0;
  r.peakRssKiB = srv.PeakRssKiB();
  r.socketLost = bench::SocketDrops(srv.UdpPort());
  r.sent = sender.Sent();
  r.rounds = rounds;
  r.udp = true;
  if (!srv.Stop(900s)) {
    std::cerr << "korvane-server did not stop within 15 minutes: samples still in write-ahead files count as lost\n";
  }
  r.stored = bench::CountRows(srv.DbDir());
  r.queueLost = bench::QueueDrops(srv.Log());
  printIntake("korvane-server", fleet, r);
  return 0;
}

int runCarbon(const Options& o, const Fleet& fleet) {
  const int rounds = o.seconds / o.period;
  CarbonCache carbon(o);
  if (!carbon.Start()) return 1;
  LineSender lines(carbon.LinePort());
  if (!lines.Ok()) return 1;
  auto name = [&](std::size_t s) { return fleet.Source(s) + "." + fleet.Metric(s); };
  FleetSender sender(fleet, [&](std::size_t s, std::uint64_t ts, double v) { lines.Send(name(s), v, ts); });
  IntakeResult r;
  const auto since = static_cast<std::uint64_t>(std::time(nullptr)) - static_cast<std::uint64_t>(o.period);
  const double cpu0 = bench::CpuSeconds(carbon.Pid());
  const auto t0 = Clock::now();
  sender.Run(rounds);
  lines.Flush();
  r.sendSecs = secondsBetween(t0, sender.LastSend());
  std::vector<fs::path> last;
  for (std::size_t s = fleet.Series() - std::min<std::size_t>(16, fleet.Series()); s < fleet.Series(); ++s) {
    last.push_back(carbon.File(name(s)));
  }
  const auto reached = bench::WaitWritten(
      carbon.Pid(),
      [&] {
        for (const fs::path& p : last) {
          if (whisperPoints(p, since) < static_cast<std::uint64_t>(rounds)) return false;
        }
        return true;
      },
      std::chrono::seconds(o.idleSeconds));
  r.lagSecs = secondsBetween(sender.LastSend(), reached);
  r.cpuSecs = bench::CpuSeconds(carbon.Pid()) - cpu0;
  r.peakRssKiB = bench::StatusKiB(carbon.Pid(), "VmHWM");
  r.sent = sender.Sent();
  r.rounds = rounds;
  if (lines.Failed()) std::cerr << "the connection to carbon-cache failed\n";
  carbon.Stop();
  // Reading every whisper file back takes minutes at 500,000 series: what is
  // known already comes first.
  std::printf("carbon-cache: last sample on disk %.1f s after the last send, %.1f us of CPU per sample sent, peak "
              "RSS %.1f MiB; counting the whisper files\n",
              r.lagSecs, r.sent ? 1e6 * r.cpuSecs / static_cast<double>(r.sent) : 0.0, r.peakRssKiB / 1024.0);
  std::fflush(stdout);
  r.stored = countWhisper(carbon.WhisperDir(), since);
  printIntake("carbon-cache", fleet, r);
  return 0;
}

// ---- the whole server ----

// The thresholded graphs, T per agent on one dashboard of the agent's own,
// each of one metric, created through the web API by several clients. No
// bound is ever crossed.
struct SetupResult {
  double secs = 0;
  std::uint64_t graphs = 0, failed = 0;
};

SetupResult createGraphs(const Options& o, const Fleet& fleet, int port) {
  SetupResult r;
  std::atomic<std::uint64_t> made{0}, failed{0};
  std::atomic<int> nextAgent{0};
  const auto t0 = Clock::now();
  std::vector<std::thread> clients;
  for (int c = 0; c < o.clients; ++c) {
    clients.emplace_back([&] {
      HttpConn conn(port);
      for (int a; (a = nextAgent++) < o.agents;) {
        const std::string& src = fleet.sources[static_cast<std::size_t>(a)];
        for (int m = 0; m < o.thresholds; ++m) {
          const std::string body = std::string(R"({"newDash":)") + (m == 0 ? "true" : "false") +
                                   R"(,"dashTitle":"fleet-)" + src + R"(","graph":{"name":")" + src + "-" +
                                   fleet.metrics[static_cast<std::size_t>(m)] +
                                   R"(","gtype":0,"interval":0,"ptype":0,"noneg":false,"metrics":[{"stype":0,"source":")" +
                                   src + R"(","metric":")" + fleet.metrics[static_cast<std::size_t>(m)] +
                                   R"(","ctype":0,"thresholds":{"critub":1e12}}]}})";
          const Reply rep = conn.Do(jsonPost("/api/v1/addtodash", body));
          const bool ok = rep.status == 200 && rep.body.find("\"graphId\":") != std::string::npos &&
                          rep.body.find("\"graphId\":0") == std::string::npos;
          (ok ? made : failed)++;
        }
      }
    });
  }
  for (auto& t : clients) t.join();
  r.secs = secondsBetween(t0, Clock::now());
  r.graphs = made;
  r.failed = failed;
  return r;
}

// A week of samples, one per period, for each series of the query pool, sent
// before the fleet: the datapoints queries read them.
std::uint64_t sendHistory(const Options& o, const Fleet& fleet, const std::vector<std::size_t>& pool, int port) {
  korvane_test::DatagramSender udp(port);
  bench::Pacer pacer(o.historyRate);
  pacer.Restart();
  const std::uint64_t now = static_cast<std::uint64_t>(std::time(nullptr));
  const std::uint64_t points = kWeek / static_cast<std::uint64_t>(o.period);
  std::uint64_t sent = 0;
  for (std::uint64_t j = 0; j < points; ++j) {
    for (std::size_t s : pool) {
      pacer.Next();
      const std::uint64_t ts = now - kWeek - 3600 + j * static_cast<std::uint64_t>(o.period);
      if (udp.Send(korvane_test::BuildDatagram(fleet.Source(s), fleet.Metric(s), ts, static_cast<double>(j % 100)))) {
        ++sent;
      }
    }
  }
  return sent;
}

// Datapoints queries at a fixed rate, spread over several clients, each for a
// week of a random series of the pool, until stop.
struct QueryResult {
  std::vector<double> ms;  // sorted
  std::uint64_t failed = 0;
  // Queries slower than kSlowQueryMs with the moment each was sent, slowest
  // first: to be found in the server's log of the kept tree.
  static constexpr double kSlowQueryMs = 100;
  std::vector<std::pair<double, std::chrono::system_clock::time_point>> slow;
};

QueryResult runQueries(const Options& o, const Fleet& fleet, const std::vector<std::size_t>& pool, int port,
                       const std::atomic<bool>& stop) {
  QueryResult r;
  std::mutex mu;
  std::vector<std::thread> clients;
  for (int c = 0; c < o.clients; ++c) {
    clients.emplace_back([&, c] {
      HttpConn conn(port);
      std::mt19937 rng(static_cast<unsigned>(c + 1));
      std::uniform_int_distribution<std::size_t> pick(0, pool.size() - 1);
      bench::Pacer pacer(static_cast<double>(o.queries) / o.clients);
      pacer.Restart();
      std::vector<double> mine;
      std::vector<std::pair<double, std::chrono::system_clock::time_point>> slow;
      std::uint64_t bad = 0;
      while (!stop) {
        pacer.Next();
        const std::size_t s = pool[pick(rng)];
        const std::uint64_t now = static_cast<std::uint64_t>(std::time(nullptr));
        const std::string target = "/api/v1/datapoints?source=" + fleet.Source(s) + "&metric=" + fleet.Metric(s) +
                                   "&from=" + std::to_string(now - kWeek) + "&to=" + std::to_string(now) +
                                   "&graphType=0&interval=0&stype=0&ctype=0&gw=1200&noneg=0";
        const auto sent = std::chrono::system_clock::now();
        const auto t0 = Clock::now();
        const Reply rep = conn.Do(httpd::testing::Get(target, "Accept: application/json\r\n"));
        mine.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
        if (mine.back() > QueryResult::kSlowQueryMs) slow.emplace_back(mine.back(), sent);
        if (rep.status != 200 || rep.body.rfind("{\"error\"", 0) == 0) ++bad;
      }
      std::lock_guard lock(mu);
      r.ms.insert(r.ms.end(), mine.begin(), mine.end());
      r.slow.insert(r.slow.end(), slow.begin(), slow.end());
      r.failed += bad;
    });
  }
  for (auto& t : clients) t.join();
  std::sort(r.ms.begin(), r.ms.end());
  std::sort(r.slow.begin(), r.slow.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  return r;
}

// The moment of the server's log line holding text (local time, as the log
// writes it); nullopt when there is none.
std::optional<std::chrono::system_clock::time_point> logTime(const std::string& log, const std::string& text) {
  const auto at = log.find(text);
  if (at == std::string::npos) return std::nullopt;
  const auto begin = log.rfind('\n', at);
  const std::string line = log.substr(begin == std::string::npos ? 0 : begin + 1, 26);
  std::tm tm{};
  int year, mon, day, hour, min, sec, micros;
  if (std::sscanf(line.c_str(), "%d/%d/%d %d:%d:%d.%d", &year, &mon, &day, &hour, &min, &sec, &micros) != 7) {
    return std::nullopt;
  }
  tm.tm_year = year - 1900;
  tm.tm_mon = mon - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = min;
  tm.tm_sec = sec;
  tm.tm_isdst = -1;
  return std::chrono::system_clock::from_time_t(std::mktime(&tm)) + std::chrono::microseconds(micros);
}

// The probe of the alerter's runs: a source of its own, not of the fleet,
// with one graph whose bound is always crossed.
const std::string kProbeSource = "fleet-probe";
const std::string kProbeMetric = "probe.value";

bool createProbeGraph(int port) {
  HttpConn conn(port);
  const Reply rep = conn.Do(jsonPost(
      "/api/v1/addtodash", R"({"newDash":true,"dashTitle":"fleet-probe","graph":{"name":"probe","gtype":0,)"
                           R"("interval":0,"ptype":0,"noneg":false,"metrics":[{"stype":0,"source":")" +
                               kProbeSource + R"(","metric":")" + kProbeMetric +
                               R"(","ctype":0,"thresholds":{"critub":-1}}]}})"));
  return rep.status == 200 && rep.body.find("\"graphId\":") != std::string::npos;
}

// The ends of the alerter's runs: the moments its snapshot (the REST status)
// changed, polled every 100 ms until stop. The probe's breached series gets a
// new value every 10 s, so every run changes the snapshot.
std::vector<std::chrono::system_clock::time_point> watchAlerter(int port, int udpPort, const std::atomic<bool>& stop) {
  std::vector<std::chrono::system_clock::time_point> ends;
  HttpConn conn(port);
  korvane_test::DatagramSender udp(udpPort);
  std::string last;
  auto sample = Clock::now() - 10s;
  for (double v = 0; !stop;) {
    if (Clock::now() - sample >= 10s) {
      (void)udp.Send(korvane_test::BuildDatagram(kProbeSource, kProbeMetric,
                                                 static_cast<std::uint64_t>(std::time(nullptr)), ++v));
      sample = Clock::now();
    }
    const Reply rep = conn.Do(httpd::testing::Get("/pubapi/v1/status"));
    if (rep.status == 200 && rep.body != last) {
      if (!last.empty()) ends.push_back(std::chrono::system_clock::now());
      last = rep.body;
    }
    std::this_thread::sleep_for(100ms);
  }
  return ends;
}

// How long after its send the newest sample sent was on disk: its series'
// id and then the sample are looked for every 20 ms, at most for limit (the
// lag is then the limit or more).
double probeOnce(const FleetSender& sender, const Fleet& fleet, SeriesIndex& index, std::chrono::seconds limit) {
  const FleetSender::Sample s = sender.Newest();
  fs::path file;
  while (Clock::now() < s.at + limit) {
    if (file.empty()) file = index.File(fleet.Source(s.series), fleet.Metric(s.series));
    if (!file.empty() && hasSample(file, s.ts)) break;
    std::this_thread::sleep_for(20ms);
  }
  return secondsBetween(s.at, Clock::now());
}

// The intake lag, probed every 2 s (one probe at a time) until stop.
std::vector<double> probeLag(const FleetSender& sender, const Fleet& fleet, const fs::path& dbDir,
                             const std::atomic<bool>& stop) {
  std::vector<double> lags;
  SeriesIndex index(dbDir);
  while (!stop) {
    lags.push_back(probeOnce(sender, fleet, index, 120s));
    for (int i = 0; i < 100 && !stop; ++i) std::this_thread::sleep_for(20ms);
  }
  std::sort(lags.begin(), lags.end());
  return lags;
}

// The alerter's run times from the moments its runs ended. Its runs start on
// a grid of one interval from its start; a run that overran starts the next
// as soon as it ends (util::Periodic).
struct Run {
  std::chrono::system_clock::time_point end;
  double secs = 0;
};

std::vector<Run> runTimes(std::chrono::system_clock::time_point alerterStart, std::chrono::seconds interval,
                          const std::vector<std::chrono::system_clock::time_point>& ends) {
  std::vector<Run> out;
  auto tick = alerterStart + interval;  // the first run
  auto start = tick;
  for (const auto& e : ends) {
    if (e < start) continue;
    out.push_back({e, std::chrono::duration<double>(e - start).count()});
    while (tick <= start) tick += interval;
    start = e > tick ? e : tick;
  }
  return out;
}

int runFleet(const Options& o, const Fleet& fleet) {
  std::printf("fleet: %d agents x %d series = %zu series, one sample per series every %d s (%.0f samples/s); "
              "%d thresholded graphs per agent; %d datapoints queries/s over %d series holding a week; %u cores\n",
              o.agents, o.metrics, fleet.Series(), o.period, fleet.Rate(), o.thresholds, o.queries, o.history,
              std::thread::hardware_concurrency());
  std::printf("  load average at the start %s", korvane_test::ReadFile("/proc/loadavg").c_str());
  std::fflush(stdout);
  bench::ServerProcess srv(o.server, o.share, "api.enable = 1\n", o.keep, "korvane-fleet-bench");
  if (!srv.Start()) return 1;
  // The alerter starts after the listeners the start waits for.
  std::optional<std::chrono::system_clock::time_point> alerterStart;
  (void)korvane_test::WaitUntil([&] { return (alerterStart = logTime(srv.Log(), "alerter: started")).has_value(); },
                                std::chrono::seconds(30));
  if (!alerterStart) {
    std::cerr << "no \"alerter: started\" line in the server's log\n";
    return 1;
  }
  if (!createProbeGraph(srv.UiPort())) {
    std::cerr << "cannot create the alerter's probe graph\n";
    return 1;
  }
  std::atomic<bool> stopWatch{false};
  std::vector<std::chrono::system_clock::time_point> ends;
  std::thread alerterThread([&] { ends = watchAlerter(srv.UiPort(), srv.UdpPort(), stopWatch); });

  // The query pool: series spread over every agent but the last, whose files
  // tell when a round is on disk.
  std::vector<std::size_t> pool;
  const std::size_t spread = fleet.Series() - fleet.metrics.size();
  for (int i = 0; i < o.history && spread > 0; ++i) {
    pool.push_back(static_cast<std::size_t>(i) * spread / static_cast<std::size_t>(o.history));
  }
  std::uint64_t history = 0;
  if (!pool.empty()) {
    const auto h0 = Clock::now();
    history = sendHistory(o, fleet, pool, srv.UdpPort());
    SeriesIndex index(srv.DbDir());
    const fs::path lastOfPool = index.File(fleet.Source(pool.back()), fleet.Metric(pool.back()));
    const std::uint64_t points = kWeek / static_cast<std::uint64_t>(o.period);
    bench::WaitWritten(srv.Pid(), [&] { return bench::FileRows(lastOfPool) >= points; },
                       std::chrono::seconds(o.idleSeconds));
    std::printf("  history                  %llu samples (a week of %zu series) sent and stored in %.1f s\n",
                static_cast<unsigned long long>(history), pool.size(), secondsBetween(h0, Clock::now()));
    std::fflush(stdout);
  }

  const SetupResult setup = o.thresholds > 0 ? createGraphs(o, fleet, srv.UiPort()) : SetupResult{};
  std::printf("  graph set-up             %llu thresholded graphs made (%llu failed) in %.1f s, before the "
              "fleet starts\n",
              static_cast<unsigned long long>(setup.graphs), static_cast<unsigned long long>(setup.failed),
              setup.secs);
  std::fflush(stdout);
  korvane_test::DatagramSender udp(srv.UdpPort());
  FleetSender sender(fleet, [&](std::size_t s, std::uint64_t ts, double v) {
    (void)udp.Send(korvane_test::BuildDatagram(fleet.Source(s), fleet.Metric(s), ts, v));
  });
  const double cpuStart = bench::CpuSeconds(srv.Pid());
  const auto fleetStart = Clock::now();
  std::thread sending([&] { sender.Run(1'000'000); });

  // The window starts once every series has its first sample and the
  // server has caught up: the newest sample sent is on disk within 10 s.
  const auto catchUpEnd = Clock::now() + 3600s;
  while (sender.Rounds() < 1 && Clock::now() < catchUpEnd) std::this_thread::sleep_for(100ms);
  {
    SeriesIndex index(srv.DbDir());
    double lag = 0;
    int probes = 0;
    while ((lag = probeOnce(sender, fleet, index, 60s)) > 10 && Clock::now() < catchUpEnd) ++probes;
    std::printf("  caught up                %.1f s after the fleet's first send (%d probes over 10 s before), "
                "%.1f s of server CPU\n",
                secondsBetween(fleetStart, Clock::now()), probes, bench::CpuSeconds(srv.Pid()) - cpuStart);
  }
  std::fflush(stdout);

  std::atomic<bool> stop{false};
  const std::uint64_t socketLost0 = bench::SocketDrops(srv.UdpPort());
  const std::uint64_t queueLost0 = bench::QueueDrops(srv.Log());
  const double cpu0 = bench::CpuSeconds(srv.Pid());
  const std::uint64_t sent0 = sender.Sent();
  const auto w0 = Clock::now();
  const auto sysW0 = std::chrono::system_clock::now();
  std::vector<double> lags;
  QueryResult queries;
  std::thread lagThread([&] { lags = probeLag(sender, fleet, srv.DbDir(), stop); });
  std::thread queryThread([&] {
    if (o.queries > 0 && !pool.empty()) queries = runQueries(o, fleet, pool, srv.UiPort(), stop);
  });
  const auto windowEnd = w0 + std::chrono::seconds(o.seconds);
  while (Clock::now() < windowEnd) std::this_thread::sleep_for(100ms);
  const double cpu1 = bench::CpuSeconds(srv.Pid());
  const std::uint64_t sent1 = sender.Sent();
  const auto w1 = Clock::now();
  const auto sysW1 = std::chrono::system_clock::now();
  stop = true;
  stopWatch = true;
  lagThread.join();
  alerterThread.join();
  queryThread.join();
  sender.Finish();
  sending.join();

  // The last samples of the last round on disk: the wait ends on them, not
  // on row counts, as samples lost earlier would keep it waiting.
  SeriesIndex index(srv.DbDir());
  std::vector<std::pair<fs::path, std::uint64_t>> last;
  for (const auto& [series, ts] : sender.LastOfRound()) {
    const fs::path f = index.File(fleet.Source(series), fleet.Metric(series));
    if (!f.empty()) last.push_back({f, ts});
  }
  const auto reached = bench::WaitWritten(
      srv.Pid(),
      [&] {
        for (const auto& [file, ts] : last) {
          if (!hasSample(file, ts)) return false;
        }
        return !last.empty();
      },
      std::chrono::seconds(o.idleSeconds), 600s);
  const double finalLag = secondsBetween(sender.LastSend(), reached);
  const long peakRss = srv.PeakRssKiB();
  const std::uint64_t socketLost = bench::SocketDrops(srv.UdpPort());
  const std::uint64_t sent = sender.Sent() + history;
  const auto stopping = Clock::now();
  if (!srv.Stop(900s)) {
    std::cerr << "korvane-server did not stop within 15 minutes: samples still in write-ahead files count as lost\n";
  }
  const double stopSecs = secondsBetween(stopping, Clock::now());
  const std::uint64_t stored = bench::CountRows(srv.DbDir());
  const std::uint64_t queueLost = bench::QueueDrops(srv.Log());
  const std::uint64_t lost = sent > stored ? sent - stored : 0;

  std::vector<double> runs, before;
  for (const Run& r : runTimes(*alerterStart, 60s, ends)) {
    if (r.end >= sysW0 && r.end <= sysW1) runs.push_back(r.secs);
    if (r.end < sysW0) before.push_back(r.secs);
  }
  const double windowSecs = secondsBetween(w0, w1);
  std::printf("  measured window          %.1f s, %llu samples sent (%.0f/s)\n", windowSecs,
              static_cast<unsigned long long>(sent1 - sent0), static_cast<double>(sent1 - sent0) / windowSecs);
  std::printf("  intake lag (probes)      %zu probes: p50 %.1f s, max %.1f s, %zu over 10 s\n", lags.size(),
              percentile(lags, 50), lags.empty() ? 0.0 : lags.back(),
              static_cast<std::size_t>(std::count_if(lags.begin(), lags.end(), [](double l) { return l > 10; })));
  std::printf("  last sample on disk      %.1f s after the last send (%d rounds)\n", finalLag, sender.Rounds());
  std::printf("  samples lost             %llu of %llu (%llu at the UDP socket, %llu in the intake queue; before "
              "the window %llu and %llu)\n",
              static_cast<unsigned long long>(lost), static_cast<unsigned long long>(sent),
              static_cast<unsigned long long>(socketLost), static_cast<unsigned long long>(queueLost),
              static_cast<unsigned long long>(socketLost0), static_cast<unsigned long long>(queueLost0));
  std::printf("  alerter runs             %zu ended in the window:", runs.size());
  for (double r : runs) std::printf(" %.1f s", r);
  std::sort(runs.begin(), runs.end());
  std::printf("%s (longest %.1f s); before the window:", runs.empty() ? " none" : "",
              runs.empty() ? 0.0 : runs.back());
  for (double r : before) std::printf(" %.1f s", r);
  std::printf("\n");
  std::printf("  datapoints queries       %zu (%llu failed): p50 %.1f ms, p99 %.1f ms, max %.1f ms\n",
              queries.ms.size(), static_cast<unsigned long long>(queries.failed), percentile(queries.ms, 50),
              percentile(queries.ms, 99), queries.ms.empty() ? 0.0 : queries.ms.back());
  if (!queries.slow.empty()) {
    std::printf("  over %.0f ms               %zu, the slowest sent at", QueryResult::kSlowQueryMs, queries.slow.size());
    for (std::size_t i = 0; i < queries.slow.size() && i < 5; ++i) {
      const auto& [ms, at] = queries.slow[i];
      const std::time_t t = std::chrono::system_clock::to_time_t(at);
      std::tm tm{};
      localtime_r(&t, &tm);
      const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(at.time_since_epoch()).count() % 1000;
      std::printf(" %02d:%02d:%02d.%03d (%.0f ms)", tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(millis), ms);
    }
    std::printf("\n");
  }
  std::printf("  server CPU in the window %.1f s, %.1f us per sample sent (%.2f cores)\n", cpu1 - cpu0,
              sent1 > sent0 ? 1e6 * (cpu1 - cpu0) / static_cast<double>(sent1 - sent0) : 0.0,
              (cpu1 - cpu0) / windowSecs);
  std::printf("  server peak RSS          %.1f MiB\n", peakRss / 1024.0);
  std::printf("  server stop              %.1f s after SIGTERM\n", stopSecs);
  std::printf("  load average at the end  %s", korvane_test::ReadFile("/proc/loadavg").c_str());
  if (o.keep) std::printf("  tree kept in %s\n", srv.Root().c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  if (!parse(argc, argv, &o)) {
    usage();
    return 2;
  }
  if (o.keep) ::setenv("KEEP_TREE", "1", 1);
  const Fleet fleet(o);
  if (o.mode == "fleet") return runFleet(o, fleet);
  std::printf("load average at the start %s", korvane_test::ReadFile("/proc/loadavg").c_str());
  const int status = o.mode == "intake" ? runIntake(o, fleet) : runCarbon(o, fleet);
  std::printf("load average at the end %s", korvane_test::ReadFile("/proc/loadavg").c_str());
  return status;
}
