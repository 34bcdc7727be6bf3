// Storage-path benchmark: the server's side of the sample intake without the
// UDP layer. Starts storage in a temporary directory, posts one
// ReportDatapoint per sample (S sources x M metrics x K distinct seconds) to
// the storage bulk queue at full speed, waits until the storage thread has run
// them all, stops storage (which lets the time-series worker write every
// queued sample), counts the rows in the series files and prints the rates
// and the storage thread's CPU time per sample. With --warmup W, W seconds of
// samples of the same series are stored first, untimed, so that the timed part
// finds every source, series row and series file in place (the steady state of
// a running server).
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <future>
#include <iostream>
#include <string>
#include <vector>

#include "../tests/common/temp_tree.h"
#include "dal/dal.h"
#include "dal/intake_batch.h"
#include "dal/main_db.h"
#include "dal/series_store.h"
#include "dal/series_table.h"

namespace {

using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point t0, Clock::time_point t1) { return std::chrono::duration<double>(t1 - t0).count(); }

// The CPU time the calling thread has used, in seconds.
double threadCpuSeconds() {
  timespec t{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// The storage thread's CPU time, read on that thread once every function
// posted to the bulk queue before it has run.
double storageCpuSeconds(const dal::Queues& queues) {
  std::promise<double> cpu;
  (void)queues.PostToBulk([&cpu] { cpu.set_value(threadCpuSeconds()); });
  return cpu.get_future().get();
}

}  // namespace

int main(int argc, char** argv) {
  int sources = 20, metrics = 25, seconds = 100, warmup = 0;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string a = argv[i];
    const int v = std::atoi(argv[i + 1]);
    if (a == "--sources") sources = v;
    else if (a == "--metrics") metrics = v;
    else if (a == "--seconds") seconds = v;
    else if (a == "--warmup") warmup = v;
    else warmup = -1;
  }
  if (sources <= 0 || metrics <= 0 || seconds <= 0 || warmup < 0 || argc % 2 == 0) {
    std::cerr << "usage: korvane_storage_bench [--sources S] [--metrics M] [--seconds K] [--warmup W]\n";
    return 2;
  }
  korvane_test::TempTree tree("korvane-storage-bench");
  const std::string root = tree.Path();
  const std::string dir = root + "/db/";
  dal::Storage storage({dir, false});
  if (storage.Start()) {
    std::cerr << "storage did not start\n";
    return 1;
  }
  const dal::Queues queues = storage.Queues();
  std::vector<std::string> srcs, mets;
  for (int s = 0; s < sources; ++s) srcs.push_back("bench-src-" + std::to_string(s));
  for (int m = 0; m < metrics; ++m) mets.push_back("bench.metric." + std::to_string(m));
  const std::uint64_t base = static_cast<std::uint64_t>(std::time(nullptr)) - seconds - warmup;
  // Posts every sample of the seconds [from, to) of the run; the number posted.
  auto postSeconds = [&](int from, int to) {
    std::uint64_t n = 0;
    for (int k = from; k < to; ++k) {
      for (const auto& src : srcs) {
        for (const auto& metric : mets) {
          const std::uint64_t ts = base + k;
          if (!queues.PostToBulk([src, metric, ts, k](dal::IntakeBatch& batch) {
                batch.ReportDatapoint(src, 0, metric, ts, static_cast<double>(k), false);
              })) {
            ++n;
          }
        }
      }
    }
    return n;
  };

  const std::uint64_t warmed = postSeconds(0, warmup);
  const double cpu0 = storageCpuSeconds(queues);
  const auto t0 = Clock::now();
  const std::uint64_t posted = postSeconds(warmup, warmup + seconds);
  const auto tPosted = Clock::now();
  const double cpu1 = storageCpuSeconds(queues);
  const auto tIntake = Clock::now();
  storage.Fini();  // the time-series worker writes every queued sample before it ends
  const auto tEnd = Clock::now();

  std::uint64_t stored = 0;
  {
    dal::SeriesStore reader({dir, false});
    const auto ids = static_cast<std::uint64_t>(sources) * metrics;
    std::vector<dal::Datapoint> points;
    for (std::uint64_t id = 1; id <= ids; ++id) {
      if (!reader.Get(id, 1, ~std::uint64_t{0}, &points)) stored += points.size();
    }
  }
  rusage ru{};
  ::getrusage(RUSAGE_SELF, &ru);

  std::printf("storage path: %d sources x %d metrics x %d seconds = %llu samples, %ld cores\n", sources, metrics,
              seconds, static_cast<unsigned long long>(posted), ::sysconf(_SC_NPROCESSORS_ONLN));
  if (warmup > 0) std::printf("  after a warm-up of        %d seconds, %llu samples\n", warmup, static_cast<unsigned long long>(warmed));
  std::printf("  posted to the bulk queue   %.2f s\n", secondsSince(t0, tPosted));
  std::printf("  intake transactions done   %.2f s, %.0f samples/s\n", secondsSince(t0, tIntake),
              posted / secondsSince(t0, tIntake));
  std::printf("  storage thread CPU         %.2f us per sample\n", (cpu1 - cpu0) * 1e6 / static_cast<double>(posted));
  std::printf("  series files written       %.2f s, %.0f samples/s end to end\n", secondsSince(t0, tEnd),
              (static_cast<double>(stored) - static_cast<double>(warmed)) / secondsSince(t0, tEnd));
  std::printf("  samples stored             %llu, lost %llu\n", static_cast<unsigned long long>(stored),
              static_cast<unsigned long long>(posted + warmed > stored ? posted + warmed - stored : 0));
  std::printf("  peak RSS                   %.1f MiB\n", ru.ru_maxrss / 1024.0);
  return 0;
}
