// Google Benchmark of the series processing functions and of series reads:
// one week of one-minute samples (10080 points) per series, the way a week's
// graph asks for them.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <future>
#include <random>
#include <string>

#include "../tests/common/temp_tree.h"
#include "dal/dal.h"
#include "dal/intake_batch.h"
#include "dal/main_db.h"
#include "dal/processing.h"
#include "dal/series_store.h"
#include "dal/series_table.h"

namespace {

constexpr std::uint64_t kStart = 1'700'000'040;  // a multiple of 60
constexpr std::uint64_t kWeek = 7 * 86400;
constexpr std::uint64_t kMinute = 60;

dal::Points week(std::uint64_t offset = 0, std::uint64_t seed = 1) {
  std::mt19937_64 rng(seed);
  std::uniform_real_distribution<double> noise(0, 10);
  dal::Points out;
  double counter = 0;
  for (std::uint64_t t = kStart + offset; t < kStart + kWeek; t += kMinute) {
    counter += noise(rng);
    out.push_back({t, counter});
  }
  return out;
}

// Graph type, interval: raw, change per second, change per 300 s, sum, min, max, avg per 300 s.
void BM_PostProcess(benchmark::State& state) {
  const dal::Points points = week();
  const auto gtype = static_cast<std::uint64_t>(state.range(0));
  const auto interval = static_cast<std::uint64_t>(state.range(1));
  for (auto _ : state) benchmark::DoNotOptimize(dal::postProcess(points, gtype, interval, true));
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(points.size()));
}
BENCHMARK(BM_PostProcess)
    ->ArgNames({"gtype", "interval"})
    ->Args({0, 0})
    ->Args({1, 30})
    ->Args({1, 300})
    ->Args({2, 300})
    ->Args({3, 300})
    ->Args({4, 300})
    ->Args({5, 300});

void BM_Compress(benchmark::State& state) {
  const dal::Points points = week();
  for (auto _ : state) benchmark::DoNotOptimize(dal::Compress(points, kStart, kStart + kWeek, 400));
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(points.size()));
}
BENCHMARK(BM_Compress);

// A group of members, each with a week of one-minute samples at its own
// second offset, summed over the week: the sampled-seconds walk against the
// plain walk over every second.
std::vector<dal::Points> group(int members) {
  std::vector<dal::Points> out;
  for (int i = 0; i < members; ++i) out.push_back(week(static_cast<std::uint64_t>(i * 7 % 60), i + 1));
  return out;
}

double sum(const std::vector<double>& v) {
  double s = 0;
  for (double x : v) s += x;
  return s;
}

void BM_CombineSampledSeconds(benchmark::State& state) {
  const auto series = group(static_cast<int>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(dal::combineSeries(series, kStart, kStart + kWeek, sum));
}
BENCHMARK(BM_CombineSampledSeconds)->ArgName("members")->Arg(2)->Arg(10)->Arg(50);

void BM_CombineEverySecond(benchmark::State& state) {
  const auto series = group(static_cast<int>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(dal::combineSeriesEverySecond(series, kStart, kStart + kWeek, sum));
}
BENCHMARK(BM_CombineEverySecond)->ArgName("members")->Arg(2)->Arg(10)->Unit(benchmark::kMillisecond);

// A read of one series file holding a week of one-minute samples, processed
// and compressed to 400 points: the file work of a week's graph.
class SeriesFileFixture : public benchmark::Fixture {
 public:
  void SetUp(const benchmark::State&) override {
    if (store_) return;
    tree_ = std::make_unique<korvane_test::TempTree>("korvane-bench");
    dir_ = tree_->Path() + "/";
    store_ = std::make_unique<dal::SeriesStore>(dal::SeriesStoreOptions{dir_, false});
    store_->Start();
    for (const auto& dp : week()) store_->Put(1, dp.Timestamp, dp.Value);
    store_->Stop();
    store_ = std::make_unique<dal::SeriesStore>(dal::SeriesStoreOptions{dir_, false});
  }
  ~SeriesFileFixture() override { store_.reset(); }

 protected:
  std::unique_ptr<korvane_test::TempTree> tree_;
  std::string dir_;
  std::unique_ptr<dal::SeriesStore> store_;
};

BENCHMARK_DEFINE_F(SeriesFileFixture, ReadWeekProcessCompress)(benchmark::State& state) {
  std::vector<dal::Datapoint> points;
  for (auto _ : state) {
    store_->Get(1, kStart, kStart + kWeek, &points);
    auto out = dal::Compress(dal::postProcess(points, 1, 300, true), kStart, kStart + kWeek, 400);
    benchmark::DoNotOptimize(out);
  }
  state.counters["samples"] = static_cast<double>(points.size());
}
BENCHMARK_REGISTER_F(SeriesFileFixture, ReadWeekProcessCompress)->Unit(benchmark::kMillisecond);

// QueryOne as a caller sees it (posted to the storage request queue and
// waited for) over a series holding a week of one-minute samples: raw, and
// change per 300 s compressed to 400 points.
// Storage with one series of a week of one-minute samples, started by the
// first QueryOne benchmark and stopped by main after the run.
std::unique_ptr<korvane_test::TempTree> g_storageRoot;
std::unique_ptr<dal::Storage> g_storage;

void startStorageOnce() {
  if (g_storageRoot) return;
  g_storageRoot = std::make_unique<korvane_test::TempTree>("korvane-bench");
  const std::string dir = g_storageRoot->Path() + "/db/";
  g_storage = std::make_unique<dal::Storage>(dal::StorageOptions{dir, false});
  g_storage->Start();
  for (const auto& dp : week()) {
    g_storage->Queues().PostToBulk(
        [dp](dal::IntakeBatch& batch) { batch.ReportDatapoint("web1", 0, "net.bytes", dp.Timestamp, dp.Value, false); });
  }
  // Restart storage so that every sample is in its file before measuring.
  g_storage->Fini();
  g_storage = std::make_unique<dal::Storage>(dal::StorageOptions{dir, false});
  g_storage->Start();
}

void stopStorage() {
  if (!g_storageRoot) return;
  g_storage->Fini();
  g_storage.reset();
  g_storageRoot.reset();
}

class QueryOneFixture : public benchmark::Fixture {
 public:
  void SetUp(const benchmark::State&) override { startStorageOnce(); }
};

BENCHMARK_DEFINE_F(QueryOneFixture, QueryOneWeek)(benchmark::State& state) {
  const auto gtype = static_cast<std::uint64_t>(state.range(0));
  const std::uint64_t interval = gtype == 0 ? 0 : 300, limit = gtype == 0 ? 0 : 400;
  std::size_t n = 0;
  for (auto _ : state) {
    auto [points, found, err] = g_storage->Queues().PostAndWait([&](dal::MainDB& db) {
      return db.Series().QueryOne({.source = "web1",
                          .metric = "net.bytes",
                          .from = kStart,
                          .to = kStart + kWeek,
                          .graphType = gtype,
                          .interval = interval,
                          .pointLimit = limit});
    });
    n = points.size();
    benchmark::DoNotOptimize(points);
  }
  state.counters["points"] = static_cast<double>(n);
}
BENCHMARK_REGISTER_F(QueryOneFixture, QueryOneWeek)
    ->ArgName("gtype")
    ->Arg(0)
    ->Arg(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  stopStorage();
  return 0;
}
