// Sample intake in batches: the series id map stays right while sources and
// series are renamed and deleted as samples stream in, batches keep each
// sample's own outcome, and main.db carries the series lookup index.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <future>
#include <limits>
#include <map>
#include <set>
#include <thread>

#include "dal/dal.h"
#include "dal/main_db.h"
#include "dal/series_files.h"
#include "models/services.h"
#include "storage_fixture.h"

namespace dal {
namespace {

using dal::testing::LogCapture;
using dal::testing::QueryTexts;
using dal::testing::TempDir;

constexpr std::uint64_t kT = 1'700'000'000;

struct Pair {
  std::string source;
  std::uint64_t stype;
  std::string metric;
};

// The pairs the producer sends; a sample of pair p with sequence number s has
// the time kT + 10 s + p and the value s, so samples never share a second.
const std::vector<Pair> kPairs = {
    {"redis1", 1, "keys"},  // its service is renamed to redis2 midway
    {"redis2", 1, "keys"},  // sent only once the rename is done
    {"web1", 0, "cpu"},
    {"web1", 0, "mem"},     // its series is deleted midway
    {"web2", 0, "cpu"},     // the whole server is deleted midway
};

class IntakeBatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = tmp_.Path() + "/db/";
    storage_ = std::make_unique<Storage>(StorageOptions{dir_});
    ASSERT_FALSE(storage_->Start());
  }

  // (id, source, metric) of every series row.
  std::map<std::uint64_t, std::pair<std::string, std::string>> seriesRows() {
    sqlite::Database raw = testing::OpenRaw(dir_ + "main.db");
    std::map<std::uint64_t, std::pair<std::string, std::string>> out;
    for (const std::string& row : QueryTexts(raw, "SELECT id || char(31) || source || char(31) || metric FROM series")) {
      const auto a = row.find('\x1f');
      const auto b = row.find('\x1f', a + 1);
      out[std::stoull(row.substr(0, a))] = {row.substr(a + 1, b - a - 1), row.substr(b + 1)};
    }
    return out;
  }

  TempDir tmp_;
  LogCapture log_;
  std::string dir_;
  std::unique_ptr<Storage> storage_;
};

TEST_F(IntakeBatchTest, RenamesAndDeletionsWhileSamplesStreamKeepEverySampleInItsSeries) {
  ASSERT_FALSE(PostAndWait([](MainDB& db) {
    return db.AddService({"redis1", models::kServiceRedis, R"({"address":"127.0.0.1:6379","pass":""})", 0, ""});
  }));
  std::atomic<std::uint64_t> seq{0};
  std::atomic<bool> renamed{false};
  std::atomic<bool> stop{false};
  std::thread producer([&] {
    while (!stop.load()) {
      const std::uint64_t s = seq.load();
      for (std::size_t p = 0; p < kPairs.size(); ++p) {
        if (p == 1 && !renamed.load()) continue;
        const Pair pair = kPairs[p];
        (void)PostToBulk([pair, s, p](MainDB& db) {
          (void)db.ReportDatapoint(pair.source, pair.stype, pair.metric, kT + 10 * s + p, static_cast<double>(s), false);
        });
      }
      seq.store(s + 1);
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  });
  auto waitFor = [&](std::uint64_t n) {
    while (seq.load() < n) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  };

  waitFor(100);
  ASSERT_FALSE(PostAndWait([](MainDB& db) {
    return db.UpdateService("redis1",
                            {"redis2", models::kServiceRedis, R"({"address":"127.0.0.1:6379","pass":""})", 0, ""});
  }));
  const std::uint64_t afterRename = seq.load();
  renamed.store(true);
  waitFor(afterRename + 100);
  ASSERT_FALSE(PostAndWait([](MainDB& db) { return db.DeleteSeries("web1", "mem"); }));
  const std::uint64_t afterSeriesDelete = seq.load();
  waitFor(afterSeriesDelete + 100);
  ASSERT_FALSE(PostAndWait([](MainDB& db) { return db.DeleteServer("web2"); }));
  const std::uint64_t afterServerDelete = seq.load();
  waitFor(afterServerDelete + 100);
  stop.store(true);
  producer.join();
  const std::uint64_t sent = seq.load();
  storage_->Fini();  // every queued sample is written; the delayed deletions are cancelled
  // Read after the drain: samples still queued at the stop create their series rows then.
  const auto rows = seriesRows();

  // The sample sequence numbers found in each series file, per pair.
  SeriesStore reader({dir_, false});
  std::map<std::pair<std::size_t, std::uint64_t>, std::multiset<std::uint64_t>> found;  // (pair, id) -> seqs
  std::set<std::uint64_t> ids;
  for (std::uint64_t id = 1; id <= 20; ++id) {
    if (!std::filesystem::exists(getDBFullPath(dir_, id))) continue;
    ids.insert(id);
    std::vector<Datapoint> points;
    ASSERT_FALSE(reader.Get(id, 1, std::numeric_limits<std::uint64_t>::max(), &points));
    for (const Datapoint& d : points) {
      const std::uint64_t s = (d.Timestamp - kT) / 10;
      ASSERT_EQ(static_cast<double>(s), d.Value);
      found[{(d.Timestamp - kT) % 10, id}].insert(s);
    }
  }
  // Each pair's samples, every one exactly once, over the files it used.
  std::map<std::size_t, std::map<std::uint64_t, std::uint64_t>> filesOf;  // pair -> id -> count
  for (std::size_t p = 0; p < kPairs.size(); ++p) {
    std::multiset<std::uint64_t> all;
    for (const auto& [key, seqs] : found) {
      if (key.first != p) continue;
      all.insert(seqs.begin(), seqs.end());
      filesOf[p][key.second] = seqs.size();
    }
    // redis2's samples start with the iteration that saw the rename done.
    const std::uint64_t first = p == 1 ? afterRename : 0;
    std::uint64_t expected = 0;
    for (std::uint64_t s = first; s < sent; ++s) {
      if (p == 1 && s == afterRename && all.count(s) == 0) continue;
      EXPECT_EQ(all.count(s), 1u) << kPairs[p].source << "/" << kPairs[p].metric << " sample " << s;
      expected++;
    }
    EXPECT_EQ(all.size(), expected) << kPairs[p].source << "/" << kPairs[p].metric;
  }
  // redis1's samples: first in the series that the rename handed to redis2,
  // then in a new series of a new redis1 source; redis2's all in the old one.
  ASSERT_EQ(filesOf[0].size(), 2u);
  const std::uint64_t oldRedis = filesOf[0].begin()->first;
  EXPECT_EQ(rows.at(oldRedis), (std::pair<std::string, std::string>{"redis2", "keys"}));
  EXPECT_EQ(rows.at(filesOf[0].rbegin()->first), (std::pair<std::string, std::string>{"redis1", "keys"}));
  ASSERT_EQ(filesOf[1].size(), 1u);
  EXPECT_EQ(filesOf[1].begin()->first, oldRedis);
  EXPECT_LT(*(found[std::make_pair(std::size_t{0}, oldRedis)].rbegin()), afterRename);
  // A deleted series takes no sample sent after its deletion: they go to a new series.
  for (auto [p, deletedAt] : {std::pair<std::size_t, std::uint64_t>{3, afterSeriesDelete}, {4, afterServerDelete}}) {
    ASSERT_EQ(filesOf[p].size(), 2u) << kPairs[p].source;
    const std::uint64_t oldId = filesOf[p].begin()->first;
    const std::uint64_t newId = filesOf[p].rbegin()->first;
    EXPECT_EQ(rows.count(oldId), 0u) << "deleted series row";
    EXPECT_EQ(rows.at(newId), (std::pair<std::string, std::string>{kPairs[p].source, kPairs[p].metric}));
    EXPECT_LT(*(found[std::make_pair(p, oldId)].rbegin()), deletedAt) << kPairs[p].source;
  }
  ASSERT_EQ(filesOf[2].size(), 1u);
}

// A failing sample in a batch keeps its own outcome and log lines; the
// others of the batch are stored.
TEST_F(IntakeBatchTest, SampleRefusedInsideABatchLeavesTheOthersStored) {
  std::promise<void> gate;
  std::shared_future<void> open = gate.get_future().share();
  // Hold the storage thread so that the samples below wait together on the bulk queue.
  ASSERT_FALSE(Post([open] { open.wait(); }));
  std::atomic<int> failures{0};
  auto sample = [&](std::string source, std::uint64_t stype, std::uint64_t ts) {
    ASSERT_FALSE(PostToBulk([&failures, source, stype, ts](MainDB& db) {
      if (db.ReportDatapoint(source, stype, "cpu", ts, 1, false)) failures++;
    }));
  };
  sample("svc", 1, kT);
  sample("web1", 0, kT);
  sample("svc", 0, kT + 1);  // the other source type: refused
  sample("web1", 0, kT + 1);
  sample("", 0, kT + 2);  // bad input
  gate.set_value();
  ASSERT_FALSE(PostAndWait([](MainDB&) {}));
  storage_->Fini();
  EXPECT_EQ(failures.load(), 2);
  EXPECT_TRUE(log_.Has("Incoming source type (0) is different from known existing type (1) for source (svc)"));
  EXPECT_TRUE(log_.Has("ReportDatapoint: transaction rolled back"));
  EXPECT_TRUE(log_.Has("ReportDatapoint: bad input"));
  sqlite::Database raw = testing::OpenRaw(dir_ + "main.db");
  EXPECT_EQ(QueryTexts(raw, "SELECT name || ',' || last FROM source ORDER BY name"),
            (std::vector<std::string>{"svc,1700000000", "web1,1700000001"}));
  SeriesStore reader({dir_, false});
  std::vector<Datapoint> points;
  ASSERT_FALSE(reader.Get(2, 1, kT + 10, &points));
  EXPECT_EQ(points.size(), 2u);
}

TEST_F(IntakeBatchTest, MainDbHasTheSeriesLookupIndexAlsoAfterAnUpgrade) {
  storage_->Fini();
  storage_.reset();
  {
    sqlite::Database raw = testing::OpenRaw(dir_ + "main.db");
    testing::ExecOrFail(raw, "DROP INDEX series_source_metric");
  }
  Storage again({dir_});
  ASSERT_FALSE(again.Start());
  again.Fini();
  sqlite::Database raw = testing::OpenRaw(dir_ + "main.db");
  EXPECT_EQ(QueryTexts(raw, "SELECT sql FROM sqlite_master WHERE type='index' AND tbl_name='series'"),
            std::vector<std::string>{"CREATE INDEX series_source_metric ON series (source, metric)"});
  EXPECT_EQ(QueryTexts(raw, "EXPLAIN QUERY PLAN SELECT id FROM series WHERE source='a' AND metric='b'").size(), 1u);
}

}  // namespace
}  // namespace dal
