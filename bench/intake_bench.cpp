// End-to-end intake benchmark: starts a real korvane-server in a temporary
// install tree, sends it N metric datagrams (S sources x M metrics x K
// distinct seconds) from this process, waits until the server has written
// what it will write, counts the rows in the series files, and prints samples
// per second end to end, samples lost (at the socket, in the intake's queue,
// elsewhere), the server's CPU time per sample and its peak RSS.
//
// Two runs, each against a fresh server: one sending as fast as the socket
// takes the datagrams, one at a fixed rate. See bench/README.md.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "../tests/common/datagram.h"
#include "../tests/common/net.h"
#include "flags.h"
#include "intake_measure.h"
#include "server_process.h"

namespace {

namespace fs = std::filesystem;
using bench::Clock;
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
  if (!bench::ParseFlags(argc, argv,
                         {{"--sources", &o->sources}, {"--metrics", &o->metrics}, {"--seconds", &o->seconds},
                          {"--rate", &o->rate}, {"--mode", &o->mode}, {"--idle", &o->idleSeconds},
                          {"--server", &o->server}, {"--share", &o->share}, {"--keep", &o->keep},
                          {"--cold", &o->cold}})) {
    return false;
  }
  return o->sources > 0 && o->metrics > 0 && o->seconds > 0 && o->rate > 0 &&
         (o->mode == "full" || o->mode == "rate" || o->mode == "both");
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

Result run(const Options& o, int rate) {
  Result r;
  bench::ServerProcess tree(o.server, o.share, "", o.keep, "korvane-intake-bench");
  if (!tree.Start()) return r;

  korvane_test::DatagramSender sender(tree.UdpPort());

  std::vector<std::string> sources, metrics;
  for (int s = 0; s < o.sources; ++s) sources.push_back("bench-src-" + std::to_string(s));
  for (int m = 0; m < o.metrics; ++m) metrics.push_back("bench.metric." + std::to_string(m));
  const std::uint64_t base = static_cast<std::uint64_t>(std::time(nullptr)) - o.seconds;
  // Second k of every series; paced at the fixed rate once the clock runs.
  bench::Pacer pacer(rate);
  auto send = [&](int k, bool paced) {
    for (const auto& src : sources) {
      for (const auto& metric : metrics) {
        const std::string d = korvane_test::BuildDatagram(src, metric, base + k, static_cast<double>(k));
        if (paced) pacer.Next();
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
    pacer.Restart();
    send(0, true);
    const auto end = Clock::now() + 600s;
    while (bench::SeriesFiles(tree.DbDir()).size() < seriesCount && Clock::now() < end) {
      std::this_thread::sleep_for(50ms);
    }
    r.warmSecs = std::chrono::duration<double>(Clock::now() - w0).count();
    r.warmCpuSecs = bench::CpuSeconds(tree.Pid());
    for (const fs::path& p : bench::NewestFiles(tree.DbDir(), 16)) {
      while (bench::FileRows(p) < 1 && Clock::now() < end) std::this_thread::sleep_for(20ms);
    }
    first = 1;
  }
  const std::uint64_t warm = r.sent;

  const double cpu0 = bench::CpuSeconds(tree.Pid());
  const auto t0 = Clock::now();
  pacer.Restart();
  for (int k = first; k < o.seconds; ++k) send(k, true);
  const auto sendEnd = Clock::now();
  r.sendSecs = std::chrono::duration<double>(sendEnd - t0).count();
  r.sent -= warm;

  // Wait until every sample is in its file. The newest series get the last
  // samples of every second, so a few of their files are watched closely:
  // once they are complete, everything is.
  const std::uint64_t perSeries = static_cast<std::uint64_t>(o.seconds);
  const std::vector<fs::path> probes =
      bench::NewestFiles(tree.DbDir(), std::min<std::uint64_t>(seriesCount, 16));
  const auto reached = bench::WaitWritten(
      tree.Pid(),
      [&] {
        for (const fs::path& p : probes) {
          if (bench::FileRows(p) < perSeries) return false;
        }
        return true;
      },
      std::chrono::seconds(o.idleSeconds));
  r.endToEndSecs = std::chrono::duration<double>(reached - t0).count();
  r.lagSecs = std::chrono::duration<double>(reached - sendEnd).count();
  r.peakRss = tree.PeakRssKiB();
  r.cpuSecs = bench::CpuSeconds(tree.Pid()) - cpu0;
  r.socketLost = bench::SocketDrops(tree.UdpPort());
  if (!tree.Stop()) std::cerr << "korvane-server did not stop cleanly\n";
  const std::uint64_t total = bench::CountRows(tree.DbDir());
  r.stored = total > warm ? total - warm : 0;
  r.queueLost = bench::QueueDrops(tree.Log());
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
