// The storage side of the alerting tests: real storage (a dal::Storage) in a
// temporary folder, helper verbs that create dashboards and samples through
// its queues, and FaultyStore, the real store with failures injected on
// demand and its calls counted.
#pragma once

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "../common/wait.h"
#include "alerting/evaluator.h"
#include "alerting/notifiers.h"
#include "alerting/store.h"
#include "dal/alert_db.h"
#include "dal/alert_state.h"
#include "dal/config.h"
#include "dal/cross_table_ops.h"
#include "dal/dal.h"
#include "dal/intake_batch.h"
#include "dal/dashboards.h"
#include "dal/errors.h"
#include "dal/main_db.h"
#include "dal/series_queries.h"
#include "dal/series_table.h"
#include "models/dashboards.h"
#include "receivers.h"
#include "util/clock.h"
#include "util/json.h"
#include "util/log.h"

namespace util {
// Lets test assertions stream storage errors.
inline std::ostream& operator<<(std::ostream& o, const Error& e) { return o << (e ? e.Message() : "<nil>"); }
}  // namespace util

namespace alerting_test {

// The real store, with failures switched on per operation.
class FaultyStore final : public alerting::Store {
 public:
  // storage: the started storage's queues; files: its time-series store,
  // which the queries read.
  FaultyStore(dal::Queues storage, dal::SeriesStore& files)
      : real_(storage, std::make_shared<dal::SeriesQueries>(storage, files)) {}

  std::atomic<bool> failGraphs{false}, failQuery{false}, failDown{false}, failConfig{false};
  std::atomic<int> queries{0}, graphReads{0};
  std::function<void()> onGetGraphs;  // runs at the start of GetGraphs (set before use)
  std::function<void()> onQuery;      // runs at the start of QueryMetric, on the reading thread (set before use)
  // Reads of this source's metrics fail (set between runs, by the thread that runs them).
  std::string failQueryOf;

  std::pair<std::vector<models::Graph>, util::Error> GetGraphs() override {
    graphReads++;
    if (onGetGraphs) onGetGraphs();
    if (failGraphs) return {{}, dal::ErrDatabase};
    return real_.GetGraphs();
  }
  std::pair<std::optional<models::Graph>, util::Error> GetGraph(std::uint64_t id) override { return real_.GetGraph(id); }
  std::pair<std::vector<dal::Datapoint>, util::Error> QueryMetric(const models::Graph& g, const models::GraphMetric& m,
                                                                  std::uint64_t from, std::uint64_t to) override {
    queries++;
    if (onQuery) onQuery();
    if (failQuery || (!failQueryOf.empty() && m.Source == failQueryOf)) return {{}, dal::ErrDatabase};
    return real_.QueryMetric(g, m, from, to);
  }
  std::pair<alerting::DownLists, util::Error> UpdateAlertsDown(std::uint64_t cutoff) override {
    if (failDown) return {{}, dal::ErrDatabase};
    return real_.UpdateAlertsDown(cutoff);
  }
  std::pair<std::string, util::Error> GetDashName(std::uint64_t id) override { return real_.GetDashName(id); }
  std::pair<std::string, util::Error> ConfigGet(const std::string& key) override {
    if (failConfig) return {"", dal::ErrDatabase};
    return real_.ConfigGet(key);
  }
  void ReportStatus(const models::Graph& g, const models::GraphBreachInfo& e) override { real_.ReportStatus(g, e); }
  void ReportHistory(const models::AlertHistoryEntry& entry) override { real_.ReportHistory(entry); }

 private:
  alerting::DalStore real_;
};

// The e-mail templates of the source tree.
inline std::string TemplateDir() { return std::string(KORVANE_TEST_DATA) + "/../../../share/korvane/templates-email/"; }

// Notifier settings with every service address at base, the test CA
// trusted and the source tree's e-mail templates.
inline alerting::NotifierOptions OptionsFor(const TestCA& ca, const std::string& base) {
  alerting::NotifierOptions o;
  o.addresses.HipChatHost = base.substr(base.find("://") + 3);
  o.addresses.SlackApiUrl = base + "/";
  o.addresses.PagerDutyUrl = base;
  o.addresses.OpsGenieUrl = base;
  o.addresses.PushbulletUrl = base;
  o.addresses.CaFile = ca.caCert;
  o.templateDir = TemplateDir();
  return o;
}

// The test CA, made once per test binary.
inline const TestCA& SharedCA() {
  static TempDir dir;
  static TestCA ca = [] {
    TestCA c;
    std::string err;
    if (!c.Make(dir.Path(), &err)) ADD_FAILURE() << err;
    return c;
  }();
  return ca;
}

inline std::uint64_t UnixNow() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}

inline models::GraphMetric Metric(const std::string& source, const std::string& metric,
                                  std::map<std::string, double> thresholds = {}, std::uint64_t stype = 0) {
  models::GraphMetric m;
  m.SourceType = stype;
  m.Source = source;
  m.Metric = metric;
  m.CombineType = stype == 1 ? 1 : 0;
  m.Thresholds = std::move(thresholds);
  return m;
}

inline models::Graph Graph(const std::string& name, std::vector<models::GraphMetric> metrics) {
  models::Graph g;
  g.Name = name;
  g.Metrics = std::move(metrics);
  return g;
}

// Real storage in a temporary folder, started per test.
class StorageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    util::log::StartCapture();
    storage_.emplace(dal::StorageOptions{dir_.Path(), false});
    ASSERT_FALSE(storage_->Start());
  }
  void TearDown() override {
    storage_->Fini();
    storage_.reset();
    util::log::StopCapture();
  }

  // A user dashboard holding the graphs; their ids and the dashboard id are filled in.
  std::uint64_t CreateDash(const std::string& name, std::vector<models::Graph>* graphs) {
    models::Dashboard d{0, name, models::kDashUser, *graphs};
    auto [id, ids, err] = storage_->Queues().PostAndWait([d](dal::MainDB& db) { return db.CrossTable().CreateDash(d); });
    EXPECT_FALSE(err) << err;
    for (std::size_t i = 0; i < graphs->size() && i < ids.size(); i++) {
      (*graphs)[i].Id = ids[i];
      (*graphs)[i].DashId = id;
    }
    return id;
  }

  // Stores samples and waits until the series reads them back.
  void AddSamples(const std::string& source, const std::string& metric,
                  const std::vector<std::pair<std::uint64_t, double>>& samples) {
    for (const auto& [ts, v] : samples) {
      util::Error err = storage_->Queues().PostAndWait(
          [&, ts = ts, v = v](dal::MainDB& db) { return dal::ReportDatapoint(db, source, 0, metric, ts, v, false); });
      ASSERT_FALSE(err) << err;
    }
    const std::uint64_t last = samples.back().first;
    ASSERT_TRUE(korvane_test::WaitUntil([&] {
      auto [points, found, err] = storage_->Queues().PostAndWait([&](dal::MainDB& db) {
        return db.Series().QueryOne({.source = source, .metric = metric, .from = last, .to = last + 1});
      });
      return !err && !points.empty();
    })) << "samples of " << source << "/" << metric << " never became visible";
  }

  void ConfigSet(const std::string& key, const std::string& value) {
    util::Error err = storage_->Queues().PostAndWait([&](dal::MainDB& db) { return db.Config().ConfigSet(key, value); });
    ASSERT_FALSE(err) << err;
  }

  // The alert history, oldest first, once the alert-history queue has drained.
  std::vector<models::AlertHistoryEntry> History() {
    auto [entries, err] = storage_->Queues().PostAndWaitAlert([](dal::AlertDB& a) { return a.GetEntries(); });
    EXPECT_FALSE(err) << err;
    std::vector<models::AlertHistoryEntry> out(entries.rbegin(), entries.rend());
    std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.At < b.At; });
    return out;
  }

  // The alert history in the order it was written (entries of one run share
  // their time, so History() cannot tell), once the queues have drained.
  std::vector<models::AlertHistoryEntry> HistoryAsWritten() {
    (void)History();
    std::vector<models::AlertHistoryEntry> out;
    sqlite3* db = nullptr;
    if (sqlite3_open_v2((dir_.Path() + "/alert.db").c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
      ADD_FAILURE() << "cannot open alert.db";
      sqlite3_close(db);
      return out;
    }
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT val FROM history ORDER BY rowid", -1, &st, nullptr) == SQLITE_OK) {
      while (sqlite3_step(st) == SQLITE_ROW) {
        models::AlertHistoryEntry e;
        util::Error err = util::json::Decode(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)), &e);
        EXPECT_FALSE(err) << err;
        out.push_back(std::move(e));
      }
    } else {
      ADD_FAILURE() << sqlite3_errmsg(db);
    }
    sqlite3_finalize(st);
    sqlite3_close(db);
    return out;
  }

  // The breach types storage keeps for a graph (after the queued posts ran);
  // none for a graph never reported.
  std::vector<std::uint64_t> StoredStatus(std::uint64_t graphId) {
    auto [status, err] = storage_->Queues().PostAndWait([graphId](dal::MainDB& db) { return db.Alerts().GetAlertStatusForGraph(graphId); });
    if (err == dal::ErrNotFound) return {};
    EXPECT_FALSE(err) << err;
    return status;
  }

  static bool Logged(const std::string& line) {
    auto lines = util::log::Captured();
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  }
  static std::size_t LoggedCount(const std::string& line) {
    auto lines = util::log::Captured();
    return static_cast<std::size_t>(std::count(lines.begin(), lines.end(), line));
  }

  TempDir dir_;
  std::optional<dal::Storage> storage_;
};

// Storage, the real store with failures switched on per test, and an
// evaluator on a clock the test moves.
class AlerterTest : public StorageTest {
 protected:
  void SetUp() override {
    StorageTest::SetUp();
    clock_ = std::make_shared<util::ManualClock>(std::chrono::system_clock::now());
    store_ = std::make_shared<FaultyStore>(storage_->Queues(), storage_->SeriesFiles());
    evaluator_ = std::make_shared<alerting::Evaluator>(store_, clock_);
  }
  std::uint64_t now() { return static_cast<std::uint64_t>(util::UnixSeconds(clock_->SystemNow())); }

  std::shared_ptr<util::ManualClock> clock_;
  std::shared_ptr<FaultyStore> store_;
  std::shared_ptr<alerting::Evaluator> evaluator_;
};

}  // namespace alerting_test
