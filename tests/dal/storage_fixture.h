// Helpers for the storage tests: a temporary directory removed at the end,
// captured log lines, direct SQLite access to inspect or build files, and a
// small file system to fill up.
#pragma once

#include <fcntl.h>
#include <sys/mount.h>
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

// A tmpfs of `bytes` mounted at a folder of its own (made when missing) for
// the test's life, filled to the last page by Fill and given room again by
// Free. Mounting takes root: a test checks Mounted() and skips, saying Why(),
// when it could not.
class SmallDisk {
 public:
  SmallDisk(const std::string& dir, std::size_t bytes) : dir_(dir) {
    std::filesystem::create_directories(dir_);
    const std::string opts = "size=" + std::to_string(bytes) + ",mode=0755";
    if (::mount("tmpfs", dir_.c_str(), "tmpfs", 0, opts.c_str()) == 0) {
      mounted_ = true;
    } else {
      why_ = std::strerror(errno);
    }
  }
  ~SmallDisk() {
    Free();
    if (mounted_) ::umount2(dir_.c_str(), MNT_DETACH);
  }
  SmallDisk(const SmallDisk&) = delete;
  SmallDisk& operator=(const SmallDisk&) = delete;

  bool Mounted() const { return mounted_; }
  const std::string& Why() const { return why_; }

  // A filler file grown until the file system has no page left.
  void Fill() {
    const int fd = ::open((dir_ + "/filler").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    const std::string chunk(4096, 'x');
    while (::write(fd, chunk.data(), chunk.size()) > 0) {
    }
    const int err = errno;
    ::close(fd);
    ASSERT_EQ(err, ENOSPC);
  }
  void Free() {
    std::error_code ec;
    std::filesystem::remove(dir_ + "/filler", ec);
  }

 private:
  const std::string dir_;
  bool mounted_ = false;
  std::string why_;
};

}  // namespace dal::testing
