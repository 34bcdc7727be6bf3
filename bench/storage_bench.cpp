// Storage-path benchmark: the server's side of the sample intake without the
// UDP layer. Starts storage in a temporary directory, posts one
// ReportDatapoint per sample (S sources x M metrics x K distinct seconds) to
// the storage bulk queue at full speed, waits until the storage thread has run
// them all, stops storage (which lets the time-series worker write every
// queued sample), counts the rows in the series files and prints the rates.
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

#include "dal/dal.h"
#include "dal/main_db.h"
#include "dal/series_files.h"

namespace {

using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point t0, Clock::time_point t1) { return std::chrono::duration<double>(t1 - t0).count(); }

}  // namespace

int main(int argc, char** argv) {
  int sources = 20, metrics = 25, seconds = 100;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string a = argv[i];
    const int v = std::atoi(argv[i + 1]);
    if (a == "--sources") sources = v;
    else if (a == "--metrics") metrics = v;
    else if (a == "--seconds") seconds = v;
  }
  if (sources <= 0 || metrics <= 0 || seconds <= 0 || argc % 2 == 0) {
    std::cerr << "usage: korvane_storage_bench [--sources S] [--metrics M] [--seconds K]\n";
    return 2;
  }
  char tmpl[] = "/tmp/korvane-storage-bench-XXXXXX";
  const std::string root = ::mkdtemp(tmpl);
  const std::string dir = root + "/db/";
  dal::Storage storage({dir, false});
  if (storage.Start()) {
    std::cerr << "storage did not start\n";
    return 1;
  }
  std::vector<std::string> srcs, mets;
  for (int s = 0; s < sources; ++s) srcs.push_back("bench-src-" + std::to_string(s));
  for (int m = 0; m < metrics; ++m) mets.push_back("bench.metric." + std::to_string(m));
  const std::uint64_t base = static_cast<std::uint64_t>(std::time(nullptr)) - seconds;

  std::uint64_t posted = 0;
  const auto t0 = Clock::now();
  for (int k = 0; k < seconds; ++k) {
    for (const auto& src : srcs) {
      for (const auto& metric : mets) {
        const std::uint64_t ts = base + k;
        if (!dal::PostToBulk([src, metric, ts, k](dal::MainDB& db) {
              db.ReportDatapoint(src, 0, metric, ts, static_cast<double>(k), false);
            })) {
          ++posted;
        }
      }
    }
  }
  const auto tPosted = Clock::now();
  std::promise<void> ran;
  (void)dal::PostToBulk([&ran] { ran.set_value(); });
  ran.get_future().wait();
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
  std::filesystem::remove_all(root);

  std::printf("storage path: %d sources x %d metrics x %d seconds = %llu samples, %ld cores\n", sources, metrics,
              seconds, static_cast<unsigned long long>(posted), ::sysconf(_SC_NPROCESSORS_ONLN));
  std::printf("  posted to the bulk queue   %.2f s\n", secondsSince(t0, tPosted));
  std::printf("  intake transactions done   %.2f s, %.0f samples/s\n", secondsSince(t0, tIntake),
              posted / secondsSince(t0, tIntake));
  std::printf("  series files written       %.2f s, %.0f samples/s end to end\n", secondsSince(t0, tEnd),
              stored / secondsSince(t0, tEnd));
  std::printf("  samples stored             %llu, lost %llu\n", static_cast<unsigned long long>(stored),
              static_cast<unsigned long long>(posted > stored ? posted - stored : 0));
  std::printf("  peak RSS                   %.1f MiB\n", ru.ru_maxrss / 1024.0);
  return 0;
}
