// What the intake benchmarks measure of a running or stopped server from
// outside: the rows of its series files, the datagrams lost at its UDP socket
// and in its intake queue, a process's CPU time, the wait until every sample
// sent is on disk, and the pacing of a sender at a fixed rate. Used by one
// benchmark thread at a time (Pacer: one per sending thread).
#pragma once

#include <sqlite3.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "../tests/common/temp_tree.h"

namespace bench {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// The rows of one series file; 0 when it cannot be read (yet). Once the
// server has stopped, the files are read as immutable: no locks and no
// shared index to set up for each of a fleet's files.
inline std::uint64_t FileRows(const fs::path& file, bool stopped = false) {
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
inline std::vector<fs::path> SeriesFiles(const fs::path& dbDir) {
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
inline std::uint64_t CountRows(const fs::path& dbDir) {
  std::uint64_t total = 0;
  for (const fs::path& f : SeriesFiles(dbDir)) total += FileRows(f, true);
  return total;
}

// The series files with the highest ids: the series created last.
inline std::vector<fs::path> NewestFiles(const fs::path& dbDir, std::size_t n) {
  std::vector<fs::path> files = SeriesFiles(dbDir);
  std::sort(files.begin(), files.end(), [](const fs::path& a, const fs::path& b) {
    return std::stoull(a.stem().string()) > std::stoull(b.stem().string());
  });
  if (files.size() > n) files.resize(n);
  return files;
}

// Datagrams the kernel dropped at the UDP socket bound to 127.0.0.1:port
// (the last column of /proc/net/udp).
inline std::uint64_t SocketDrops(int port) {
  char local[32];
  std::snprintf(local, sizeof local, "0100007F:%04X", port);
  std::istringstream in(korvane_test::ReadFile("/proc/net/udp"));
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

// A process's user and system CPU seconds, all its threads.
inline double CpuSeconds(pid_t pid) {
  const std::string stat = korvane_test::ReadFile("/proc/" + std::to_string(pid) + "/stat");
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
inline std::uint64_t QueueDrops(const std::string& log) {
  static const std::string kLine = "udp: queue full, dropped ";
  std::uint64_t total = 0;
  for (std::size_t at = log.find(kLine); at != std::string::npos; at = log.find(kLine, at + 1)) {
    total += std::stoull(log.substr(at + kLine.size()));
  }
  return total;
}

// Waits until done() holds, polled every 5 ms, and returns that moment. When
// it does not (samples were lost), the wait ends once the process has used no
// CPU to speak of for idle (longer than it holds samples before writing
// them) and returns the last moment it worked; at the latest after limit.
inline Clock::time_point WaitWritten(pid_t pid, const std::function<bool()>& done, std::chrono::seconds idle,
                                     std::chrono::seconds limit = std::chrono::seconds(3600)) {
  using namespace std::chrono_literals;
  const auto start = Clock::now();
  auto lastWork = start;
  double lastCpu = CpuSeconds(pid);
  auto lastCpuAt = start;
  for (;;) {
    const auto now = Clock::now();
    if (done()) return now;
    if (now - lastCpuAt >= 1s) {
      // CPU time comes in clock ticks: a second's window sees an idle
      // process's stray tick as the 1 % it is.
      const double cpu = CpuSeconds(pid);
      if (cpu - lastCpu > 0.05) lastWork = lastCpuAt + (now - lastCpuAt) / 2;  // more than 5 % of a core
      lastCpu = cpu;
      lastCpuAt = now;
    }
    if (now - lastWork > idle || now - start > limit) return lastWork;
    std::this_thread::sleep_for(5ms);
  }
}

// Paces a sender at a fixed rate: Next() returns when the next item is due.
// It sleeps only when more than a millisecond ahead: sleeping per item could
// not keep rates of tens of thousands a second. Rate 0: never waits.
class Pacer {
 public:
  explicit Pacer(double perSecond)
      : gap_(perSecond > 0 ? std::chrono::nanoseconds(static_cast<std::int64_t>(1e9 / perSecond))
                           : std::chrono::nanoseconds(0)) {}
  void Restart() { due_ = Clock::now(); }
  void Next() {
    if (gap_.count() == 0) return;
    due_ += gap_;
    if (due_ - Clock::now() > std::chrono::milliseconds(1)) std::this_thread::sleep_until(due_);
  }
  // When the item just paced was due.
  Clock::time_point Due() const { return due_; }

 private:
  std::chrono::nanoseconds gap_;
  Clock::time_point due_ = Clock::now();
};

}  // namespace bench
