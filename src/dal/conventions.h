// Small routines shared by the storage files: the id list text stored in
// dash.graphs and alerts_graph.status, the shell-pattern translation for
// "LIKE ? ESCAPE '~'", the SQLite constraint codes that become storage error
// values, and the reading of a new row id. Pure functions, callable from any
// thread (the storage thread in practice).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dal/sqlite.h"

namespace dal {

// Whether a driver error carries the extended result code that storage maps
// to an error value: SQLITE_CONSTRAINT_UNIQUE and SQLITE_CONSTRAINT_PRIMARYKEY
// (ErrAlreadyExists), SQLITE_CONSTRAINT_FOREIGNKEY (ErrNotFound).
bool isUniqueConstraintViolation(const sqlite::SqlError& err);
bool isPrimaryKeyViolation(const sqlite::SqlError& err);
bool isForeignKeyViolation(const sqlite::SqlError& err);

// "3,10,7" for {3, 10, 7}; "" for the empty list.
std::string csvUint64(const std::vector<std::uint64_t>& ids);
// The ids of an id list text, or none when any piece is not a plain unsigned
// 64-bit decimal (so "" gives none, as do "1,,2", "1, 2", "-1", "1,").
std::optional<std::vector<std::uint64_t>> uncsvUint64(std::string_view text);

// A shell pattern as a LIKE pattern for the escape character "~": "*" -> "%",
// "?" -> "_", and "%", "_", "~" escaped with "~". Bytes that are not valid
// UTF-8 become U+FFFD.
std::string makeShellRx(std::string_view pattern);

// The row id of the last INSERT on db.
std::uint64_t getLastInsertId(const sqlite::Database& db);

}  // namespace dal
