// The list of every series id, read by the retention cleaner.
#include "dal/main_db.h"
#include "util/log.h"

namespace dal {

std::pair<std::vector<std::uint64_t>, util::Error> MainDB::GetAllSeriesIds() {
  sqlite::Statement& s = stmt(Stmt::kSelectIds);
  auto use = s.Use();
  std::vector<std::uint64_t> ids;
  sqlite::SqlError err;
  for (;;) {
    sqlite::StepResult r = s.Step(&err);
    if (r == sqlite::StepResult::kDone) return {std::move(ids), {}};
    if (r == sqlite::StepResult::kError) break;
    ids.push_back(s.ColumnUint64(0));
  }
  util::Logf("stmtSelectIds: {}", err);
  return {{}, ErrDatabase};
}

}  // namespace dal
