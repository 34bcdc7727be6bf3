// Sample intake in batches: the series id map stays right while sources and
// series are renamed and deleted as samples stream in, batches keep each
// sample's own outcome, a batch ends in exactly the state (rows, series
// files, outcomes, log lines) that running its functions one by one gives,
// also when its deferred source updates fail, and main.db carries the series
// lookup index.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <future>
#include <limits>
#include <map>
#include <set>
#include <thread>

#include "dal/cross_table_ops.h"
#include "dal/dal.h"
#include "dal/intake_batch.h"
#include "dal/main_db.h"
#include "dal/series_store.h"
#include "dal/series_table.h"
#include "dal/services.h"
#include "dal/sources.h"
#include "models/services.h"
#include "storage_fixture.h"
#include "util/log_limiter.h"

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
  ASSERT_FALSE(storage_->Queues().PostAndWait([](MainDB& db) {
    return db.CrossTable().AddService({"redis1", models::kServiceRedis, R"({"address":"127.0.0.1:6379","pass":""})", 0, ""});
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
        (void)storage_->Queues().PostToBulk([pair, s, p](IntakeBatch& batch) {
          (void)batch.ReportDatapoint(pair.source, pair.stype, pair.metric, kT + 10 * s + p, static_cast<double>(s), false);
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
  ASSERT_FALSE(storage_->Queues().PostAndWait([](MainDB& db) {
    return db.CrossTable().UpdateService("redis1",
                            {"redis2", models::kServiceRedis, R"({"address":"127.0.0.1:6379","pass":""})", 0, ""});
  }));
  const std::uint64_t afterRename = seq.load();
  renamed.store(true);
  waitFor(afterRename + 100);
  ASSERT_FALSE(storage_->Queues().PostAndWait([](MainDB& db) { return db.CrossTable().DeleteSeries("web1", "mem"); }));
  const std::uint64_t afterSeriesDelete = seq.load();
  waitFor(afterSeriesDelete + 100);
  ASSERT_FALSE(storage_->Queues().PostAndWait([](MainDB& db) { return db.CrossTable().DeleteServer("web2"); }));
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
  // The iteration that was running while the rename ran (its number is
  // afterRename when it had not ended yet) may have posted its sample before.
  EXPECT_LE(*(found[std::make_pair(std::size_t{0}, oldRedis)].rbegin()), afterRename);
  // A deleted series takes no sample sent after its deletion: they go to a new
  // series (the iteration running during the deletion may have posted before it).
  for (auto [p, deletedAt] : {std::pair<std::size_t, std::uint64_t>{3, afterSeriesDelete}, {4, afterServerDelete}}) {
    ASSERT_EQ(filesOf[p].size(), 2u) << kPairs[p].source;
    const std::uint64_t oldId = filesOf[p].begin()->first;
    const std::uint64_t newId = filesOf[p].rbegin()->first;
    EXPECT_EQ(rows.count(oldId), 0u) << "deleted series row";
    EXPECT_EQ(rows.at(newId), (std::pair<std::string, std::string>{kPairs[p].source, kPairs[p].metric}));
    EXPECT_LE(*(found[std::make_pair(p, oldId)].rbegin()), deletedAt) << kPairs[p].source;
  }
  ASSERT_EQ(filesOf[2].size(), 1u);
}

// A failing sample in a batch keeps its own outcome and log lines; the
// others of the batch are stored.
TEST_F(IntakeBatchTest, SampleRefusedInsideABatchLeavesTheOthersStored) {
  std::promise<void> gate;
  std::shared_future<void> open = gate.get_future().share();
  // Hold the storage thread so that the samples below wait together on the bulk queue.
  ASSERT_FALSE(storage_->Queues().Post([open] { open.wait(); }));
  std::atomic<int> failures{0};
  auto sample = [&](std::string source, std::uint64_t stype, std::uint64_t ts) {
    ASSERT_FALSE(storage_->Queues().PostToBulk([&failures, source, stype, ts](IntakeBatch& batch) {
      if (batch.ReportDatapoint(source, stype, "cpu", ts, 1, false)) failures++;
    }));
  };
  sample("svc", 1, kT);
  sample("web1", 0, kT);
  sample("svc", 0, kT + 1);  // the other source type: refused
  sample("web1", 0, kT + 1);
  sample("", 0, kT + 2);  // bad input
  gate.set_value();
  ASSERT_FALSE(storage_->Queues().PostAndWait([](MainDB&) {}));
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

// When main.db refuses every sample (a full disk, here a trigger), each
// sample fails with its own lines: those lines come a few a second, then as a
// count, not one set per sample.
TEST_F(IntakeBatchTest, SamplesThatAllFailLogAFewLinesAndACount) {
  ASSERT_FALSE(storage_->Queues().PostAndWait([](MainDB& db) { return dal::ReportDatapoint(db, "web1", 0, "cpu", kT, 1, false); }));
  ASSERT_FALSE(storage_->Queues().PostAndWait([](MainDB& db) {
    return db.db().Exec("CREATE TRIGGER full_disk BEFORE UPDATE OF last ON source "
                        "BEGIN SELECT RAISE(ABORT, 'database or disk is full'); END")
               ? ErrDatabase
               : util::Error{};
  }));
  std::promise<void> gate;
  std::shared_future<void> open = gate.get_future().share();
  // Hold the storage thread so that the samples below wait together on the bulk queue.
  ASSERT_FALSE(storage_->Queues().Post([open] { open.wait(); }));
  constexpr int kSamples = 1000;
  std::atomic<int> failures{0};
  for (int i = 1; i <= kSamples; ++i) {
    ASSERT_FALSE(storage_->Queues().PostToBulk([&failures, i](IntakeBatch& batch) {
      if (batch.ReportDatapoint("web1", 0, "cpu", kT + i, 1, false)) failures++;
    }));
  }
  gate.set_value();
  ASSERT_FALSE(storage_->Queues().PostAndWait([](MainDB&) {}));
  storage_->Fini();  // the limiter's count of the flood is written by now
  EXPECT_EQ(failures.load(), kSamples);
  std::size_t sampleLines = 0;
  std::vector<std::string> counts;
  for (const std::string& l : log_.Lines()) {
    if (l == "stmtUpdateSourceLast: source [web1]: database or disk is full" ||
        l == "ReportDatapoint: transaction rolled back") {
      ++sampleLines;
    }
    if (l.find("similar lines suppressed for [bulk queue]") != std::string::npos) counts.push_back(l);
  }
  EXPECT_GT(sampleLines, 0u);
  EXPECT_LE(sampleLines, 40u);  // one set of lines per sample would be 2000
  ASSERT_FALSE(counts.empty());
  std::size_t suppressed = 0;
  for (const std::string& l : counts) suppressed += std::stoul(l.substr(l.find(": ") + 2));
  EXPECT_EQ(sampleLines + suppressed, 2u * kSamples);
}

// One function of a batch: a sample, or (sql set) a statement run on main.db
// directly, standing for another operation that changes rows in the batch.
struct Step {
  std::string source;
  std::uint64_t stype = 0;
  std::string metric;
  std::uint64_t ts = 0;
  bool custom = false;
  std::string sql;
};

// What a run of steps leaves behind.
struct Outcome {
  std::vector<std::string> results;  // each step's error, "" when none
  std::vector<std::string> sources;  // name,type,last,custom
  std::vector<std::string> series;   // id,source,metric
  std::map<std::uint64_t, std::vector<std::pair<std::uint64_t, double>>> points;  // per series file
  std::vector<std::string> lines;    // the intake's log lines, in order
};

// Runs the same steps either as one batch or one function per batch (the
// path that runs no batch at all) and compares what each leaves behind.
class BatchEquivalenceTest : public ::testing::Test {
 protected:
  enum Mode { kOneBatch, kOneByOne };

  // Runs setup (one by one), then steps in the given mode, in a fresh
  // storage directory.
  Outcome run(const std::vector<Step>& setup, const std::vector<Step>& steps, Mode mode) {
    const std::string dir = tmp_.Path() + (mode == kOneBatch ? "/batch/" : "/single/");
    Outcome out;
    Storage storage(StorageOptions{dir});
    EXPECT_FALSE(storage.Start());
    for (const Step& step : setup) runAlone(storage.Queues(), step, nullptr);
    const std::size_t from = log_.Lines().size();
    out.results.resize(steps.size());
    if (mode == kOneByOne) {
      for (std::size_t i = 0; i < steps.size(); ++i) runAlone(storage.Queues(), steps[i], &out.results[i]);
    } else {
      // Held (before any step is posted), the storage thread finds every
      // step waiting on the bulk queue and takes them as one batch. Nothing is posted to the request lane
      // until it has taken them (its first function ran), so that no request
      // cuts the batch short; the request then runs once the batch is done.
      std::promise<void> gate;
      std::shared_future<void> open = gate.get_future().share();
      std::promise<void> held;
      EXPECT_FALSE(storage.Queues().Post([open, &held] {
        held.set_value();
        open.wait();
      }));
      held.get_future().wait();
      std::promise<void> taken;
      std::atomic<bool> started{false};
      for (std::size_t i = 0; i < steps.size(); ++i) {
        std::string* result = &out.results[i];
        EXPECT_FALSE(storage.Queues().PostToBulk([step = steps[i], result, &taken, &started](IntakeBatch& batch) {
          if (!started.exchange(true)) taken.set_value();
          *result = apply(batch, step);
        }));
      }
      gate.set_value();
      taken.get_future().wait();
      EXPECT_FALSE(storage.Queues().PostAndWait([](MainDB&) {}));
    }
    storage.Fini();
    const std::vector<std::string> lines = log_.Lines();
    for (std::size_t i = from; i < lines.size(); ++i) {
      const std::string& l = lines[i];
      if (l.starts_with("ReportDatapoint") || l.starts_with("Incoming source type") || l.starts_with("stmt")) {
        out.lines.push_back(l);
      }
    }
    sqlite::Database raw = testing::OpenRaw(dir + "main.db");
    out.sources = QueryTexts(raw, "SELECT name || ',' || type || ',' || last || ',' || custom FROM source ORDER BY name");
    out.series = QueryTexts(raw, "SELECT id || ',' || source || ',' || metric FROM series ORDER BY id");
    SeriesStore reader({dir, false});
    for (std::uint64_t id = 1; id <= 50; ++id) {
      if (!std::filesystem::exists(getDBFullPath(dir, id))) continue;
      std::vector<Datapoint> points;
      EXPECT_FALSE(reader.Get(id, 1, std::numeric_limits<std::uint64_t>::max(), &points));
      for (const Datapoint& d : points) out.points[id].push_back({d.Timestamp, d.Value});
    }
    return out;
  }

  static std::string apply(IntakeBatch& batch, const Step& step) {
    if (!step.sql.empty()) {
      sqlite::SqlError err = batch.Db().db().Exec(step.sql);
      return err ? err.message : "";
    }
    util::Error err =
        batch.ReportDatapoint(step.source, step.stype, step.metric, step.ts, static_cast<double>(step.ts % 1000), step.custom);
    return err ? fmt::format("{}", err) : "";
  }

  // Runs one step as a bulk function of its own and waits for it.
  static void runAlone(const Queues& q, const Step& step, std::string* result) {
    std::promise<std::string> done;
    EXPECT_FALSE(q.PostToBulk([&done, step](IntakeBatch& batch) { done.set_value(apply(batch, step)); }));
    std::string r = done.get_future().get();
    if (result != nullptr) *result = std::move(r);
  }

  static void expectSame(const Outcome& batch, const Outcome& single) {
    EXPECT_EQ(batch.results, single.results);
    EXPECT_EQ(batch.sources, single.sources);
    EXPECT_EQ(batch.series, single.series);
    EXPECT_EQ(batch.points, single.points);
  }

  TempDir tmp_;
  LogCapture log_;
};

// Known before the batch: web1 with its cpu series, the service svc.
const std::vector<Step> kSetup = {
    {"web1", 0, "cpu", kT, false, ""},
    {"svc", 1, "keys", kT, false, ""},
};

// Several sources, known and new series, custom flags changing, times out of
// order, a source's later sample taking a new series after samples that
// needed no SQL, and wrong source types both on a source the batch already
// knows and on one it meets first with the wrong type.
const std::vector<Step> kMixed = {
    {"web1", 0, "cpu", kT + 1, false, ""},
    {"web1", 0, "cpu", kT + 2, true, ""},
    {"web2", 0, "cpu", kT + 1, true, ""},   // new source
    {"web2", 0, "mem", kT + 3, false, ""},  // new series of a source the batch created
    {"web1", 0, "mem", kT + 9, false, ""},  // new series after samples without SQL
    {"web1", 0, "cpu", kT + 4, true, ""},   // an older time than the row holds: the last sample wins
    {"web2", 1, "cpu", kT + 5, false, ""},  // wrong type, source known to the batch
    {"svc", 0, "keys", kT + 6, false, ""},  // wrong type, first seen in the batch
    {"svc", 1, "keys", kT + 7, true, ""},
    {"svc", 1, "ops", kT + 8, false, ""},
    {"svc", 1, "keys", kT + 6, false, ""},
    {"web2", 0, "mem", kT + 2, true, ""},
    {"web2", 0, "cpu", kT + 8, true, ""},
    {"web2", 0, "disk", kT + 7, false, ""},  // a new series last: its own update wins over the deferred one
    {"web1", 0, "cpu", kT + 4, false, ""},   // a second already stored: the first value stays
};

TEST_F(BatchEquivalenceTest, BatchEndsInTheStateOfOneByOneIntake) {
  const Outcome batch = run(kSetup, kMixed, kOneBatch);
  const Outcome single = run(kSetup, kMixed, kOneByOne);
  expectSame(batch, single);
  EXPECT_EQ(batch.lines, single.lines);
  // The batch really mixed what it was meant to.
  EXPECT_EQ(single.sources, (std::vector<std::string>{"svc,1,1700000006,0", "web1,0,1700000004,0",
                                                      "web2,0,1700000007,0"}));
  EXPECT_EQ(std::count(single.results.begin(), single.results.end(), ""), 13);
  EXPECT_EQ(single.lines, (std::vector<std::string>{
                              "Incoming source type (1) is different from known existing type (0) for source (web2)",
                              "ReportDatapoint: transaction rolled back",
                              "Incoming source type (0) is different from known existing type (1) for source (svc)",
                              "ReportDatapoint: transaction rolled back",
                          }));
}

// A deferred source update that fails at the end of the batch (here a
// trigger refuses web1's newest time) rolls the batch back; its functions
// then run one by one, each with its own outcome and lines, so every sample
// is stored once, as without batches.
TEST_F(BatchEquivalenceTest, FailingDeferredUpdateRunsTheBatchAgainOneByOne) {
  std::vector<Step> setup = kSetup;
  setup.push_back({"", 0, "", 0, false,
                   "CREATE TRIGGER refuse_web1 BEFORE UPDATE OF last ON source "
                          "WHEN NEW.name = 'web1' AND NEW.last = 1700000004 BEGIN SELECT RAISE(ABORT, 'refused'); END"});
  std::vector<Step> steps = kMixed;
  steps.pop_back();  // web1's last sample is then the refused one
  const Outcome batch = run(setup, steps, kOneBatch);
  const Outcome single = run(setup, steps, kOneByOne);
  expectSame(batch, single);
  EXPECT_EQ(std::count(single.results.begin(), single.results.end(), "Database error"), 1)
      << ::testing::PrintToString(single.results);
  const std::string fallback = "ReportDatapoint: batch of 12 samples not committed, running them one by one: "
                               "source [web1]: refused";
  auto at = std::find(batch.lines.begin(), batch.lines.end(), fallback);
  ASSERT_NE(at, batch.lines.end()) << ::testing::PrintToString(batch.lines);
  // After the fallback line: exactly the lines of the run without batches.
  EXPECT_EQ(std::vector<std::string>(at + 1, batch.lines.end()), single.lines);
  EXPECT_NE(std::find(single.lines.begin(), single.lines.end(), "stmtUpdateSourceLast: source [web1]: refused"),
            single.lines.end());
  std::size_t stored = 0;
  for (const auto& [id, points] : batch.points) stored += points.size();
  EXPECT_EQ(stored, 2u + 11u);  // the setup's two and the samples accepted one by one
}

// Another operation of the batch that changes a source row: the deferred
// updates could fall on a changed row, so the batch runs again one by one.
TEST_F(BatchEquivalenceTest, SourceRowChangedInsideTheBatchRunsItAgainOneByOne) {
  const std::vector<Step> steps = {
      {"web1", 0, "cpu", kT + 1, false, ""},
      {"web1", 0, "cpu", kT + 2, true, ""},
      {"", 0, "", 0, false, "UPDATE source SET last = 5, custom = 0 WHERE name = 'web1'"},
      {"svc", 1, "keys", kT + 3, false, ""},
  };
  const Outcome batch = run(kSetup, steps, kOneBatch);
  const Outcome single = run(kSetup, steps, kOneByOne);
  expectSame(batch, single);
  EXPECT_EQ(single.sources, (std::vector<std::string>{"svc,1,1700000003,0", "web1,0,5,0"}));
  EXPECT_EQ(batch.lines, (std::vector<std::string>{"ReportDatapoint: batch of 3 samples not committed, running them "
                                                   "one by one: a source row changed during the batch"}));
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

// ---- one batch on a handle of its own ----

class IntakeBatchOnHandleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = tmp_.Path() + "/";
    store_ = std::make_unique<SeriesStore>(SeriesStoreOptions{dir_});
    ASSERT_FALSE(store_->Start());
    auto [db, err] = openMainDB(dir_ + "main.db", *store_);
    ASSERT_FALSE(err);
    db_ = std::move(db);
  }
  void TearDown() override {
    if (db_) db_->close();
    db_.reset();
    store_.reset();
  }
  std::vector<std::string> rows(const std::string& sql) {
    sqlite::Database raw = testing::OpenRaw(dir_ + "main.db");
    return QueryTexts(raw, sql);
  }
  // The values the series file of id holds once its writer wrote what it was given.
  std::vector<double> stored(std::uint64_t id) {
    store_->Flush(id);
    std::vector<Datapoint> points;
    (void)store_->Get(id, 1, std::numeric_limits<std::uint64_t>::max(), &points);
    std::vector<double> out;
    for (const Datapoint& d : points) out.push_back(d.Value);
    return out;
  }

  TempDir tmp_;
  LogCapture log_;
  std::string dir_;
  std::unique_ptr<SeriesStore> store_;
  std::unique_ptr<MainDB> db_;
  util::log::RateLimiter batchLog_{"dal"};
};

// The rows and the samples of a batch exist only once it committed; the
// deferred update of a source's newest-sample time is written by the commit.
TEST_F(IntakeBatchOnHandleTest, RowsAndSamplesComeWithTheCommit) {
  IntakeBatch batch(*db_);
  ASSERT_TRUE(batch.Begin(batchLog_));
  for (std::uint64_t t = 0; t < 3; ++t) ASSERT_FALSE(batch.ReportDatapoint("web1", 0, "cpu", kT + t, t, false));
  EXPECT_TRUE(rows("SELECT id FROM series").empty()) << "uncommitted rows seen by another connection";
  ASSERT_FALSE(batch.Commit(batchLog_));
  EXPECT_EQ(rows("SELECT id || ',' || source || ',' || metric FROM series"), std::vector<std::string>{"1,web1,cpu"});
  EXPECT_EQ(rows("SELECT last FROM source WHERE name = 'web1'"), std::vector<std::string>{std::to_string(kT + 2)});
  EXPECT_EQ(stored(1), (std::vector<double>{0, 1, 2}));
  // The batch no longer open: a sample runs alone and is queued at once.
  ASSERT_FALSE(batch.ReportDatapoint("web1", 0, "cpu", kT + 3, 3, false));
  EXPECT_EQ(stored(1), (std::vector<double>{0, 1, 2, 3}));
}

// A batch dropped while open (its commit never reached) leaves neither rows
// nor samples nor remembered series ids: the next sample creates the series
// again, under the id the dropped batch had used.
TEST_F(IntakeBatchOnHandleTest, ABatchDroppedOpenLeavesNothing) {
  {
    IntakeBatch batch(*db_);
    ASSERT_TRUE(batch.Begin(batchLog_));
    ASSERT_FALSE(batch.ReportDatapoint("web1", 0, "cpu", kT, 1, false));
    ASSERT_FALSE(batch.ReportDatapoint("web1", 0, "cpu", kT + 1, 2, false));
  }
  EXPECT_TRUE(rows("SELECT name FROM source").empty());
  EXPECT_TRUE(rows("SELECT id FROM series").empty());
  ASSERT_FALSE(ReportDatapoint(*db_, "web1", 0, "mem", kT + 2, 5, false));
  ASSERT_FALSE(ReportDatapoint(*db_, "web1", 0, "cpu", kT + 3, 7, false));
  EXPECT_EQ(rows("SELECT id || ',' || metric FROM series ORDER BY id"), (std::vector<std::string>{"1,mem", "2,cpu"}));
  EXPECT_EQ(stored(1), std::vector<double>{5});
  EXPECT_EQ(stored(2), std::vector<double>{7});
}

}  // namespace
}  // namespace dal
