// Alerter-run benchmark: how long one alerter run takes as the number of
// thresholded graph metrics grows. Starts storage in a temporary directory,
// stores a recent sample for each of S sources x M metrics, waits until
// every series file is made, creates one user dashboard per source with one
// graph of its M metrics, each with a critical upper bound that half of them
// exceed, then times R runs of the alerter (graph read, one waited series
// read per metric, status posts, the down-list refresh and the snapshot; no
// notifier is configured), with --intake N samples a second posted to those
// series meanwhile, as the UDP intake posts them. The run must stay well
// inside the 60 seconds between runs. Figures on stdout, the log lines of
// storage on stderr.
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <future>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "../tests/common/temp_tree.h"
#include "alerting/alerter.h"
#include "alerting/evaluator.h"
#include "alerting/store.h"
#include "dal/cross_table_ops.h"
#include "dal/dal.h"
#include "dal/intake_batch.h"
#include "dal/dashboards.h"
#include "dal/main_db.h"
#include "dal/series_queries.h"
#include "dal/series_table.h"

namespace {

using Clock = std::chrono::steady_clock;

double msSince(Clock::time_point t0, Clock::time_point t1) {
  return std::chrono::duration<double, std::milli>(t1 - t0).count();
}

// Waits until the newest sample of the series is readable: the time-series
// worker writes the series files some time after the intake.
bool waitVisible(const dal::Queues& queues, const std::string& source, const std::string& metric, std::uint64_t ts) {
  for (int i = 0; i < 30000; ++i) {  // up to 5 minutes
    auto [points, found, err] = queues.PostAndWait(
        [&](dal::MainDB& db) { return db.Series().QueryOne({.source = source, .metric = metric, .from = ts, .to = ts + 1}); });
    if (!err && !points.empty()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// Waits until the storage directory holds a series file for each of the
// count series (<dir>/NN/<id>.db): the writers make them well after the
// intake took the samples, and a run overlapping their making would time
// the making too.
bool waitFiles(const std::string& dir, std::size_t count) {
  namespace fs = std::filesystem;
  for (int i = 0; i < 6000; ++i) {  // up to 10 minutes
    std::size_t n = 0;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
      if (it.depth() == 1 && it->path().extension() == ".db") ++n;
    }
    if (n >= count) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  int sources = 50, metrics = 20, runs = 5, intake = 0;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string a = argv[i];
    const int v = std::atoi(argv[i + 1]);
    if (a == "--sources") sources = v;
    else if (a == "--metrics") metrics = v;
    else if (a == "--runs") runs = v;
    else if (a == "--intake") intake = v;
  }
  if (sources <= 0 || metrics <= 0 || runs <= 0 || intake < 0 || argc % 2 == 0) {
    std::cerr << "usage: korvane_alerter_bench [--sources S] [--metrics M] [--runs R] [--intake N]\n";
    return 2;
  }
  korvane_test::TempTree tree("korvane-alerter-bench");
  const std::string root = tree.Path();
  auto storage = std::make_unique<dal::Storage>(dal::StorageOptions{root + "/db/", false});
  if (storage->Start()) {
    std::cerr << "storage did not start\n";
    return 1;
  }
  const dal::Queues queues = storage->Queues();

  const std::uint64_t now = static_cast<std::uint64_t>(std::time(nullptr));
  std::vector<std::string> srcs, mets;
  for (int s = 0; s < sources; ++s) srcs.push_back("bench-src-" + std::to_string(s));
  for (int m = 0; m < metrics; ++m) mets.push_back("bench.metric." + std::to_string(m));
  for (const auto& src : srcs) {
    for (int m = 0; m < metrics; ++m) {
      (void)queues.PostToBulk([src, metric = mets[m], ts = now - 30, m](dal::IntakeBatch& batch) {
        batch.ReportDatapoint(src, 0, metric, ts, static_cast<double>(m), false);
      });
    }
  }
  std::promise<void> ran;
  (void)queues.PostToBulk([&ran] { ran.set_value(); });
  ran.get_future().wait();
  const auto filesStart = Clock::now();
  if (!waitFiles(root + "/db/", static_cast<std::size_t>(sources) * metrics) ||
      !waitVisible(queues, srcs.back(), mets.back(), now - 30)) {
    std::cerr << "the samples never became visible\n";
    return 1;
  }
  const double filesWait = msSince(filesStart, Clock::now()) / 1000.0;

  for (const auto& src : srcs) {
    models::Graph g;
    g.Name = src + " metrics";
    for (const auto& metric : mets) {
      models::GraphMetric gm;
      gm.Source = src;
      gm.Metric = metric;
      gm.Thresholds = {{"critub", metrics / 2.0 - 0.5}};
      g.Metrics.push_back(gm);
    }
    models::Dashboard d{0, "board-" + src, models::kDashUser, {g}};
    auto [id, ids, err] = queues.PostAndWait([d](dal::MainDB& db) { return db.CrossTable().CreateDash(d); });
    if (err) {
      std::cerr << "cannot create a dashboard: " << err.Message() << "\n";
      return 1;
    }
  }

  auto series = std::make_shared<dal::SeriesQueries>(queues, storage->SeriesFiles());
  auto evaluator =
      std::make_shared<alerting::Evaluator>(std::make_shared<alerting::DalStore>(queues, series), util::SystemClock());
  alerting::Alerter alerter(evaluator, nullptr, util::SystemClock());
  // Intake during the runs: N samples a second over the series, each with
  // the current time, posted as the UDP intake posts them, in a burst every 10 ms.
  std::uint64_t posted = 0;
  const auto intakeStart = Clock::now();
  std::jthread feeder;
  if (intake > 0) {
    feeder = std::jthread([&, total = static_cast<std::size_t>(sources) * metrics](std::stop_token stop) {
      std::size_t next = 0;
      auto due = Clock::now();
      while (!stop.stop_requested()) {
        due += std::chrono::milliseconds(10);
        const auto ts = static_cast<std::uint64_t>(std::time(nullptr));
        const std::uint64_t target =
            static_cast<std::uint64_t>(msSince(intakeStart, Clock::now()) * intake / 1000.0);
        for (; posted < target; ++posted, next = (next + 1) % total) {
          const int m = static_cast<int>(next % metrics);
          (void)queues.PostToBulk([src = srcs[next / metrics], metric = mets[m], ts, m](dal::IntakeBatch& batch) {
            batch.ReportDatapoint(src, 0, metric, ts, static_cast<double>(m), false);
          });
        }
        std::this_thread::sleep_until(due);
      }
    });
  }
  std::vector<double> times;
  std::size_t crits = 0;
  for (int r = 0; r < runs; ++r) {
    const auto t0 = Clock::now();
    alerter.Run();
    times.push_back(msSince(t0, Clock::now()));
    crits = alerter.GetState().Crits.size();
  }
  if (feeder.joinable()) {
    feeder.request_stop();
    feeder.join();
  }
  const double intakeSeconds = msSince(intakeStart, Clock::now()) / 1000.0;
  storage->Fini();
  storage.reset();
  rusage ru{};
  ::getrusage(RUSAGE_SELF, &ru);

  std::string inOrder;
  for (double t : times) inOrder += (inOrder.empty() ? "" : ", ") + std::to_string(static_cast<long long>(t)) + " ms";
  std::sort(times.begin(), times.end());
  const int thresholded = sources * metrics;
  std::printf("alerter run: %d sources x %d thresholded metrics = %d series reads per run, %ld cores\n", sources,
              metrics, thresholded, ::sysconf(_SC_NPROCESSORS_ONLN));
  std::printf("  series files made in       %.1f s after the samples were posted\n", filesWait);
  std::printf("  runs                       %d\n", runs);
  std::printf("  runs in order              %s\n", inOrder.c_str());
  std::printf("  fastest run                %.1f ms\n", times.front());
  std::printf("  median run                 %.1f ms, %.1f us per thresholded metric\n", times[times.size() / 2],
              1000.0 * times[times.size() / 2] / thresholded);
  std::printf("  slowest run                %.1f ms\n", times.back());
  std::printf("  critical breaches listed   %zu (expected %d)\n", crits, sources * (metrics / 2));
  if (intake > 0) {
    std::printf("  intake during the runs     %.0f samples/s asked %d (%llu posted)\n", posted / intakeSeconds, intake,
                static_cast<unsigned long long>(posted));
  }
  std::printf("  peak RSS                   %.1f MiB\n", ru.ru_maxrss / 1024.0);
  return 0;
}
