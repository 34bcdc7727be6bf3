/*
 * Runs the same three scenarios as the storage-steps tests, but through free wrapper functions
 * that take no storage handle or web context. The tests therefore rely on the StartedStorageTest
 * fixture having started storage before each test, and on storage_->Fini() reaching the wrappers
 * as well. The checks are separate answers for 50 parallel callers, a sequence stopping at its
 * first error, and ErrShutdown with empty results on every road once storage has stopped.
 */
#include "apis/store/wrappers.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <thread>
#include <vector>

#include "dal/errors.h"
#include "../../common/storage_fixture.h"
#include "util/log.h"

namespace apis {
namespace {

class WrappersTest : public korvane_test::StartedStorageTest {};

// Each thread fills only its own slot of the pre-sized vectors, so the results need no lock; a
// reply crossed between callers would show up as a wrong {"n":i} value in some slot.
TEST_F(WrappersTest, ParallelCallersAllGetTheirOwnAnswers) {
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
  auto [missing, err] = configGet("never.stored");
  EXPECT_EQ(err, dal::ErrNotFound);
  EXPECT_EQ(missing, "");
}

TEST_F(WrappersTest, SequencesStopAtTheFirstError) {
  // Only the first of the three result codes is set; the other two keep 0 once the sequence
  // returns ErrBadInput.
  auto [codes, err] = getCheckResult({{0, "nosuch", "cpu"}, {2, "x", "y"}, {1, "nogroup", ""}});
  EXPECT_EQ(err, dal::ErrBadInput);
  EXPECT_EQ(codes, (std::vector<int>{1, 0, 0}));

  auto [dashId, srcErr] = getDashIdForSource("nosuch");
  EXPECT_TRUE(srcErr);
  EXPECT_EQ(dashId, 0u);

  models::Graph g;  // id 0 fails the storage check: no dashboard gets marked
  EXPECT_EQ(saveGraphAndSetModified(g), dal::ErrBadInput);

  auto [warn, crit, down, countErr] = getAlertCount();
  EXPECT_FALSE(countErr);
  EXPECT_EQ(warn + crit + down, 0u);
}

TEST_F(WrappersTest, RefusedAtOnceAfterStorageShutdown) {
  storage_->Fini();
  stopped_ = true;
  EXPECT_EQ(configSet("k", "v"), dal::ErrShutdown);
  auto [value, err] = configGet("k");
  EXPECT_EQ(err, dal::ErrShutdown);
  EXPECT_EQ(value, "");
  // After the stop even a one-entry check is refused with ErrShutdown.
  auto [codes, checkErr] = getCheckResult({{0, "a", "b"}});
  EXPECT_EQ(checkErr, dal::ErrShutdown);
  auto [sources, srcErr] = getSources(0);
  EXPECT_EQ(srcErr, dal::ErrShutdown);
  EXPECT_TRUE(sources.empty());
  auto [entries, alertErr] = getAlertEntries();
  EXPECT_EQ(alertErr, dal::ErrShutdown);
  std::vector<dal::Datapoint> points;
  dpQueryParams q;
  EXPECT_EQ(queryDatapoints(q, &points), dal::ErrShutdown);
}

}  // namespace
}  // namespace apis
