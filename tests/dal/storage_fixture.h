// Helpers for the storage tests: a temporary directory removed at the end,
// captured log lines, direct SQLite access to inspect or build files, and a
// small file system to fill up.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "../common/small_disk.h"
#include "../common/temp_tree.h"
#include "dal/sqlite.h"
#include "util/log.h"

namespace dal::testing {

using TempDir = korvane_test::TempTree;

// Starts capturing log lines; the lines are read with Lines().
class LogCapture {
 public:
  LogCapture() { util::log::StartCapture(); }
  ~LogCapture() { util::log::StopCapture(); }
  std::vector<std::string> Lines() const { return util::log::Captured(); }
  bool Has(const std::string& line) const {
    auto l = Lines();
    return std::find(l.begin(), l.end(), line) != l.end();
  }
  bool HasPrefix(const std::string& prefix) const {
    for (const auto& l : Lines())
      if (l.rfind(prefix, 0) == 0) return true;
    return false;
  }
  // The captured lines that are among `wanted`, in the order logged.
  std::vector<std::string> Only(const std::vector<std::string>& wanted) const {
    std::vector<std::string> out;
    for (const auto& l : Lines())
      if (std::find(wanted.begin(), wanted.end(), l) != wanted.end()) out.push_back(l);
    return out;
  }
};

inline sqlite::Database OpenRaw(const std::string& path) {
  sqlite::SqlError err;
  sqlite::Database db = sqlite::Database::Open(path, &err);
  EXPECT_FALSE(err) << err.message;
  return db;
}

inline void ExecOrFail(sqlite::Database& db, const std::string& sql) {
  sqlite::SqlError err = db.Exec(sql);
  ASSERT_FALSE(err) << sql << ": " << err.message;
}

// The rows of a one-column (or first-column) query as texts.
inline std::vector<std::string> QueryTexts(sqlite::Database& db, const std::string& sql) {
  sqlite::SqlError err;
  sqlite::Statement s = db.Prepare(sql, &err);
  EXPECT_FALSE(err) << sql << ": " << err.message;
  std::vector<std::string> out;
  if (err) return out;
  while (s.Step(&err) == sqlite::StepResult::kRow) out.push_back(s.ColumnText(0));
  return out;
}

inline mode_t FileMode(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 0777;
}

// A small file system to fill up (tests/common/small_disk.h).
using SmallDisk = korvane_test::SmallDisk;

}  // namespace dal::testing
