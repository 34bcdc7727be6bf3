// The list of every series id, read by the retention cleaner.
#include "dal/main_db.h"
#include "util/log.h"

namespace dal {

std::pair<std::vector<std::uint64_t>, util::Error> MainDB::GetAllSeriesIds() {
  sqlite::Statement& s = stmt(Stmt::kSelectIds);
  auto use = s.Use();
  std::vector<std::uint64_t> ids;
  ids.reserve(5000);
  sqlite::SqlError err;
  for (bool first = true;; first = false) {
    sqlite::StepResult r = s.Step(&err);
    if (r == sqlite::StepResult::kDone) return {std::move(ids), {}};
    if (r == sqlite::StepResult::kError) {
      // The first step runs the query; a later failure is one of the iteration.
      if (first) util::Logf("stmtSelectIds:{}", err);
      else util::Logf("stmtSelectIds: iter:{}", err);
      return {{}, ErrDatabase};
    }
    ids.push_back(s.ColumnUint64(0));
  }
}

}  // namespace dal
