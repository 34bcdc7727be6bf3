// The one transaction frame the record operations of MainDB run their steps in.
#include "dal/main_db.h"
#include "dal/tx.h"

namespace dal {

util::Error MainDB::inTx(const char* name, const std::function<util::Error(Tx&)>& steps) {
  return RunInTx(db_, name, steps);
}

}  // namespace dal
