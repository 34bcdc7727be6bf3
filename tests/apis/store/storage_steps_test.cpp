// The web layer's road to storage (WebContext::OnStorage, OnAlertStorage) and
// the storage steps that run as one request: parallel callers each get their
// own answers, a sequence stops at its first error, and once storage has
// stopped every call is refused at once.
#include "apis/store/storage_steps.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <thread>
#include <vector>

#include "../../common/storage_fixture.h"
#include "apis/web/web_state.h"
#include "apis/webapi/datapoints.h"
#include "dal/alert_db.h"
#include "dal/config.h"
#include "dal/errors.h"
#include "dal/main_db.h"
#include "dal/series_queries.h"
#include "dal/sources.h"
#include "util/log.h"

namespace apis {
namespace {

class StorageStepsTest : public korvane_test::StartedStorageTest {
 protected:
  // The base fixture starts storage; if that fails fatally, gtest skips the test body, so web_ is
  // never used while it is still null.
  void SetUp() override {
    StartedStorageTest::SetUp();
    if (HasFatalFailure()) return;
    // The context's series queries are built on the same storage queues as its storage field, so
    // stopping storage also refuses QuerySeries.
    web_ = std::make_unique<WebContext>(
        WebContext{.storage = storage_->Queues(),
                   .series = std::make_shared<dal::SeriesQueries>(storage_->Queues(), storage_->SeriesFiles())});
  }

  // OnStorage hands back whatever the step returns: here the util::Error of ConfigSet, and in
  // configGet the (value, error) pair.
  util::Error configSet(const std::string& key, const std::string& json) {
    return web_->OnStorage([&](dal::MainDB& db) { return db.Config().ConfigSet(key, json); });
  }
  std::pair<std::string, util::Error> configGet(const std::string& key) {
    return web_->OnStorage([&](dal::MainDB& db) { return db.Config().ConfigGet(key); });
  }

  std::unique_ptr<WebContext> web_;
};

// Fifty threads each write and read back their own key, key.0 to key.49, with value {"n":i}. Each
// thread writes only its own slot of the pre-sized vectors, so no lock is needed, and a reply
// crossed between callers shows up as a wrong value in some slot.
TEST_F(StorageStepsTest, ParallelCallersAllGetTheirOwnAnswers) {
  constexpr int kCallers = 50;
  std::vector<std::thread> threads;
  std::vector<std::string> got(kCallers);
  std::vector<util::Error> errs(kCallers);
  for (int i = 0; i < kCallers; ++i) {
    threads.emplace_back([&, i] {
      const std::string key = "key." + std::to_string(i);
      if (util::Error e = configSet(key, "{\"n\":" + std::to_string(i) + "}")) {
        errs[i] = e;
        return;
      }
      auto [value, err] = configGet(key);
      got[i] = value;
      errs[i] = err;
    });
  }
  for (auto& t : threads) t.join();
  for (int i = 0; i < kCallers; ++i) {
    EXPECT_FALSE(errs[i]) << i << ": " << errs[i].Message();
    EXPECT_EQ(got[i], "{\"n\":" + std::to_string(i) + "}") << i;
  }
  // A key nobody stored gives ErrNotFound and an empty string, not a value left over from another
  // caller.
  auto [missing, err] = configGet("never.stored");
  EXPECT_EQ(err, dal::ErrNotFound);
  EXPECT_EQ(missing, "");
}

TEST_F(StorageStepsTest, SequencesStopAtTheFirstError) {
  // codes has one slot per checked entry; only the first is filled (1), and the later two stay 0
  // once the step returns ErrBadInput.
  auto [codes, err] = web_->OnStorage([](dal::MainDB& db) {
    return CheckResult(db, {{0, "nosuch", "cpu"}, {2, "x", "y"}, {1, "nogroup", ""}});
  });
  EXPECT_EQ(err, dal::ErrBadInput);
  EXPECT_EQ(codes, (std::vector<int>{1, 0, 0}));

  auto [dashId, srcErr] = web_->OnStorage([](dal::MainDB& db) { return DashIdForSource(db, "nosuch"); });
  EXPECT_TRUE(srcErr);
  EXPECT_EQ(dashId, 0u);

  models::Graph g;  // id 0 fails the storage check: no dashboard gets marked
  EXPECT_EQ(web_->OnStorage([&](dal::MainDB& db) { return SaveGraphAndSetModified(db, g); }), dal::ErrBadInput);

  // A freshly started store holds no alerts, so the three counts sum to zero.
  auto [warn, crit, down, countErr] = web_->OnStorage([](dal::MainDB& db) { return AlertCount(db); });
  EXPECT_FALSE(countErr);
  EXPECT_EQ(warn + crit + down, 0u);
}

TEST_F(StorageStepsTest, RefusedAtOnceAfterStorageShutdown) {
  // After Fini every road must answer ErrShutdown with an empty result: main storage, alert
  // storage and series queries alike.
  storage_->Fini();
  stopped_ = true;
  EXPECT_EQ(configSet("k", "v"), dal::ErrShutdown);
  auto [value, err] = configGet("k");
  EXPECT_EQ(err, dal::ErrShutdown);
  EXPECT_EQ(value, "");
  auto [codes, checkErr] = web_->OnStorage([](dal::MainDB& db) { return CheckResult(db, {{0, "a", "b"}}); });
  EXPECT_EQ(checkErr, dal::ErrShutdown);
  auto [sources, srcErr] = web_->OnStorage([](dal::MainDB& db) { return db.Sources().GetSources(0); });
  EXPECT_EQ(srcErr, dal::ErrShutdown);
  EXPECT_TRUE(sources.empty());
  auto [entries, alertErr] = web_->OnAlertStorage([](dal::AlertDB& db) { return db.GetEntries(); });
  EXPECT_EQ(alertErr, dal::ErrShutdown);
  std::vector<dal::Datapoint> points;
  dpQueryParams q;
  EXPECT_EQ(QuerySeries(*web_->series, q, &points), dal::ErrShutdown);
}

}  // namespace
}  // namespace apis
