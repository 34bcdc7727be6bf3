// Upgrades of main.db from older schema versions (0, 1, 2) to the current 3.
// Each step adds a column in a transaction of its own and records the new
// version in the config table under "schemaver"; the step from 0 also moves
// the older single-destination notification settings into the per-destination
// records and a rule book. Called only by openMainDB, on the storage thread,
// before the statement table is prepared (so these routines run their SQL
// directly).
#pragma once

#include <string>
#include <utility>

#include "dal/errors.h"
#include "dal/sqlite.h"
#include "dal/tx.h"

namespace dal {

// Raises main.db to schema version 3; failures are logged and give an error.
util::Error upgrade(sqlite::Database& db);

util::Error upgrade0to1(sqlite::Database& db);
util::Error upgrade1to2(sqlite::Database& db);
util::Error upgrade2to3(sqlite::Database& db);

// The value under key, or the driver's error; *found is false when there is no row.
std::pair<std::string, sqlite::SqlError> rawConfigGet(sqlite::Database& db, const std::string& key, bool* found);
// Inserts or replaces key's value inside tx; the driver's error unchanged.
sqlite::SqlError rawConfigSet(Tx& tx, const std::string& key, const std::string& value);

}  // namespace dal
