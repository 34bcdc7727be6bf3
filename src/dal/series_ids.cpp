// The list of every series id, read by the retention cleaner.
#include "dal/main_db.h"
#include "dal/store_ops.h"

namespace dal {

std::pair<std::vector<std::uint64_t>, util::Error> MainDB::GetAllSeriesIds() {
  sqlite::Statement& s = stmt(Stmt::kSelectIds);
  auto use = s.Use();
  std::vector<std::uint64_t> ids;
  ids.reserve(5000);
  util::Error err =
      ops::ReadRows(s, {"stmtSelectIds:", "stmtSelectIds: iter:"}, [&] { ids.push_back(s.ColumnUint64(0)); });
  if (err) return {{}, err};
  return {std::move(ids), {}};
}

}  // namespace dal
