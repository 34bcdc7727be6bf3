// Shared fixture of the record-operation tests: a fresh main.db in a
// temporary directory, operations run on the test thread (which plays the
// storage thread), a second connection to read the committed rows, captured
// log lines, and the invariant that every dashboard's graph list names each
// of its graph rows exactly once, and that every graph's alert row follows
// its metrics.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "../common/temp_tree.h"
#include "dal/main_db.h"
#include "dal/series_store.h"
#include "models/dashboards.h"
#include "models/sources.h"

namespace storeops_test {

// One metric of a graph (source type 0 unless given).
models::GraphMetric Metric(const std::string& source, const std::string& metric, std::uint64_t stype = 0,
                           std::uint64_t ctype = 0);
// A raw graph named name with the given metrics.
models::Graph Graph(const std::string& name, std::vector<models::GraphMetric> metrics);
// A source group's dashboard (type 1) as the web layer sends it: with a graph
// list, the empty list [] when no graphs are given.
models::Dashboard GroupDash(const std::string& name, std::vector<models::Graph> graphs = {});
// A source group of the pattern kind named name, selecting by rx.
models::SourceGroupPosixRx PosixGroup(const std::string& name, const std::string& rx);

class StoreOpsTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  dal::MainDB& db() { return *db_; }

  // Rows of a query on the committed state, each column as text ("" for NULL).
  std::vector<std::vector<std::string>> Rows(const std::string& sql);
  // The single value of a one-row, one-column query; "" when there is no row.
  std::string Value(const std::string& sql);
  std::int64_t Count(const std::string& sql) { return std::stoll(Value(sql)); }
  // Runs a statement on the side connection (to prepare odd stored data).
  void Exec(const std::string& sql);

  // Whether a captured log line contains text.
  bool Logged(const std::string& text) const;
  std::vector<std::string> Lines() const;
  void ClearLog();

  // Every dashboard's graph list names each of its graph rows exactly once and nothing else.
  void ExpectGraphListsConsistent();
  // Every alert row of a graph holds one breach type per metric of the graph
  // and counts them, and every dashboard's alert totals sum its graphs' rows.
  void ExpectAlertRowsFollowMetrics();

  // Stores a source row through the sample intake's wrapper (type 0 server, 1 service).
  void AddSource(const std::string& name, std::uint64_t type = 0, std::uint64_t last = 1000);
  // Stores a series row of source and metric.
  void AddSeries(const std::string& source, const std::string& metric);

  // TearDown checks both invariants once more unless a test broke them on purpose.
  bool checkGraphListsAtEnd_ = true;
  bool checkAlertRowsAtEnd_ = true;
  korvane_test::TempTree tree_{"korvane-storeops"};
  const std::string dir_ = tree_.Path();
  // The series files of the samples and series deletions of the operations.
  dal::SeriesStore series_{{dir_ + "/"}};
  std::unique_ptr<dal::MainDB> db_;
};

}  // namespace storeops_test
