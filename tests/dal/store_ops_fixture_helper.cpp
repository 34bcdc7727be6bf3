/*
 * Builds the model records the store-operation tests start from and implements the StoreOpsTest
 * fixture around one main.db. SetUp starts the series store, opens main.db through dal::openMainDB
 * with it and begins log capture. The query helpers each open a connection of their own to the
 * same file, so they see only what the fixture's connection has committed. TearDown runs the two
 * invariant checks while db_ is still open, then closes db_ before stopping the series store, the
 * reverse of the order in which SetUp made them.
 */
#include "store_ops_fixture_helper.h"

#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <map>

#include <sqlite3.h>
#include "util/json.h"
#include "util/log.h"

namespace storeops_test {

models::GraphMetric Metric(const std::string& source, const std::string& metric, std::uint64_t stype,
                           std::uint64_t ctype) {
  models::GraphMetric m;
  m.SourceType = stype;
  m.Source = source;
  m.Metric = metric;
  m.CombineType = ctype;
  return m;
}

models::Graph Graph(const std::string& name, std::vector<models::GraphMetric> metrics) {
  models::Graph g;
  g.Name = name;
  g.Metrics = std::move(metrics);
  return g;
}

models::Dashboard GroupDash(const std::string& name, std::vector<models::Graph> graphs) {
  // The id is 0 and the type is the source-group kind. MarkMade makes the graph list count as
  // given even when it is empty, so a dashboard built with no graphs carries the empty list [], as
  // the header describes.
  models::Dashboard d{0, name, models::kDashSourceGroup, std::move(graphs)};
  d.Graphs.MarkMade();
  return d;
}

models::SourceGroupPosixRx PosixGroup(const std::string& name, const std::string& rx) {
  models::SourceGroupPosixRx g;
  g.Name = name;
  g.Type = models::kSourceGroupPosixRx;
  g.Regex = rx;
  return g;
}

void StoreOpsTest::SetUp() {
  // A fatal failure here ends SetUp, and gtest then skips the test body.
  ASSERT_FALSE(series_.Start());
  auto [db, err] = dal::openMainDB(dir_ + "/main.db", series_);
  ASSERT_FALSE(err) << err.Message();
  db_ = std::move(db);
  // StartCapture is also what ClearLog calls, so lines that openMainDB logged before this point
  // are not kept.
  util::log::StartCapture();
}

void StoreOpsTest::TearDown() {
  // The `&& db_` guard skips the checks when SetUp failed before db_ was set.
  if (checkGraphListsAtEnd_ && db_) ExpectGraphListsConsistent();
  if (checkAlertRowsAtEnd_ && db_) ExpectAlertRowsFollowMetrics();
  util::log::StopCapture();
  db_.reset();
  series_.Stop();
}

std::vector<std::vector<std::string>> StoreOpsTest::Rows(const std::string& sql) {
  std::vector<std::vector<std::string>> out;
  sqlite3* side = nullptr;
  // SQLite may hand back a handle even when the open fails, so it is closed on this path too.
  if (sqlite3_open_v2((dir_ + "/main.db").c_str(), &side, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    ADD_FAILURE() << "cannot open main.db: " << sqlite3_errmsg(side);
    sqlite3_close(side);
    return out;
  }
  sqlite3_stmt* s = nullptr;
  // No statement exists on this path, so only the connection is closed.
  if (sqlite3_prepare_v2(side, sql.c_str(), -1, &s, nullptr) != SQLITE_OK) {
    ADD_FAILURE() << sql << ": " << sqlite3_errmsg(side);
    sqlite3_close(side);
    return out;
  }
  int rc;
  while ((rc = sqlite3_step(s)) == SQLITE_ROW) {
    std::vector<std::string> row;
    for (int i = 0; i < sqlite3_column_count(s); ++i) {
      const unsigned char* t = sqlite3_column_text(s, i);
      row.emplace_back(t ? reinterpret_cast<const char*>(t) : "");
    }
    out.push_back(std::move(row));
  }
  // Any result other than SQLITE_DONE is a step error: the rows read before it are still returned,
  // beside the recorded failure.
  if (rc != SQLITE_DONE) ADD_FAILURE() << sql << ": " << sqlite3_errmsg(side);
  sqlite3_finalize(s);
  sqlite3_close(side);
  return out;
}

std::string StoreOpsTest::Value(const std::string& sql) {
  auto rows = Rows(sql);
  if (rows.empty() || rows[0].empty()) return "";
  return rows[0][0];
}

// Opens read-write, because Exec changes rows.
void StoreOpsTest::Exec(const std::string& sql) {
  sqlite3* side = nullptr;
  ASSERT_EQ(sqlite3_open((dir_ + "/main.db").c_str(), &side), SQLITE_OK);
  char* msg = nullptr;
  // Foreign keys are off by default on each new SQLite connection, so they are switched on here so
  // that the schema's references and cascades act on this statement. sqlite3_exec runs every
  // statement in the text, one after another.
  int rc = sqlite3_exec(side, ("PRAGMA foreign_keys = ON; " + sql).c_str(), nullptr, nullptr, &msg);
  EXPECT_EQ(rc, SQLITE_OK) << sql << ": " << (msg ? msg : "");
  // sqlite3_free accepts a null message, so no check is needed.
  sqlite3_free(msg);
  sqlite3_close(side);
}

bool StoreOpsTest::Logged(const std::string& text) const {
  for (const std::string& l : util::log::Captured()) {
    if (l.find(text) != std::string::npos) return true;
  }
  return false;
}

std::vector<std::string> StoreOpsTest::Lines() const { return util::log::Captured(); }

// Restarting capture drops every line captured so far.
void StoreOpsTest::ClearLog() { util::log::StartCapture(); }

// Groups graph ids by their dashid, then compares each dash row's comma-separated list with them,
// both sorted. For example, graphs "5,3" with graph rows 3 and 5 matches, but "3,3" against a
// single row 3 fails, which is how "exactly once" is enforced. Graph rows whose dashid has no dash
// row are never looked at.
void StoreOpsTest::ExpectGraphListsConsistent() {
  std::map<std::string, std::vector<std::string>> rowsByDash;
  for (auto& r : Rows("SELECT dashid, id FROM graph")) rowsByDash[r[0]].push_back(r[1]);
  for (auto& d : Rows("SELECT id, graphs, name FROM dash")) {
    std::vector<std::string> listed;
    std::string text = d[1];
    std::size_t start = 0;
    // An empty text gives an empty list, while a trailing comma adds an empty last entry that no
    // graph id matches.
    while (!text.empty()) {
      std::size_t comma = text.find(',', start);
      listed.push_back(text.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
      if (comma == std::string::npos) break;
      start = comma + 1;
    }
    // operator[] yields an empty list for a dashboard that owns no graph rows.
    std::vector<std::string> owned = rowsByDash[d[0]];
    std::sort(listed.begin(), listed.end());
    std::sort(owned.begin(), owned.end());
    EXPECT_EQ(listed, owned) << "dashboard " << d[2] << " (id " << d[0] << ") lists [" << text << "]";
  }
}

void StoreOpsTest::ExpectAlertRowsFollowMetrics() {
  std::map<std::string, std::pair<std::int64_t, std::int64_t>> totals;
  for (auto& r : Rows("SELECT a.graphid, a.nwarn, a.ncrit, a.ndown, a.status, g.metrics, g.dashid "
                      "FROM alerts_graph a JOIN graph g ON g.id = a.graphid")) {
    std::vector<models::GraphMetric> metrics;
    util::Error err = util::json::Decode(r[5], &metrics);
    EXPECT_FALSE(err) << "graph " << r[0];
    std::vector<std::string> status;
    for (std::size_t start = 0; !r[4].empty();) {
      std::size_t comma = r[4].find(',', start);
      status.push_back(r[4].substr(start, comma == std::string::npos ? std::string::npos : comma - start));
      if (comma == std::string::npos) break;
      start = comma + 1;
    }
    EXPECT_EQ(status.size(), metrics.size()) << "graph " << r[0] << " has status [" << r[4] << "] for " << r[5];
    std::int64_t nwarn = 0, ncrit = 0, ndown = 0;
    // Each status entry is counted by its code: "2,4,5,0" gives nwarn 1, ncrit 1 and ndown 1, and
    // the "0" counts toward none of them.
    for (const std::string& t : status) {
      nwarn += t == "2" || t == "3";
      ncrit += t == "1" || t == "4";
      ndown += t == "5";
    }
    EXPECT_EQ((std::vector<std::string>{r[1], r[2], r[3]}),
              (std::vector<std::string>{std::to_string(nwarn), std::to_string(ncrit), std::to_string(ndown)}))
        << "graph " << r[0] << " with status [" << r[4] << "]";
    // A graph's alert row whose statuses add up to nothing fails here.
    EXPECT_GT(nwarn + ncrit + ndown, 0) << "graph " << r[0] << " keeps an alert row without a breach";
    // Dashboard totals sum only the warn and crit counts of the graphs that the dashboard owns.
    totals[r[6]].first += nwarn;
    totals[r[6]].second += ncrit;
  }
  // Dashboards whose totals are 0,0 are dropped, so they are expected to have no alerts_dash row
  // at all.
  for (auto it = totals.begin(); it != totals.end();) {
    it = it->second == std::make_pair<std::int64_t, std::int64_t>(0, 0) ? totals.erase(it) : std::next(it);
  }
  std::map<std::string, std::pair<std::int64_t, std::int64_t>> stored;
  for (auto& r : Rows("SELECT dashid, nwarn, ncrit FROM alerts_dash")) {
    stored[r[0]] = {std::stoll(r[1]), std::stoll(r[2])};
  }
  // The map comparison fails on a missing row, on a row whose totals differ, and on an alerts_dash
  // row kept for a dashboard whose graphs have no breach.
  EXPECT_EQ(stored, totals) << "dashboard alert totals (dash id -> nwarn, ncrit)";
}

// Goes through Exec, so foreign keys are on for this insert. The name is placed inside single
// quotes as it is given.
void StoreOpsTest::AddSource(const std::string& name, std::uint64_t type, std::uint64_t last) {
  Exec("INSERT INTO source (name, type, last) VALUES ('" + name + "', " + std::to_string(type) + ", " +
       std::to_string(last) + ")");
}

void StoreOpsTest::AddSeries(const std::string& source, const std::string& metric) {
  Exec("INSERT INTO series (source, metric) VALUES ('" + source + "', '" + metric + "')");
}

}  // namespace storeops_test
