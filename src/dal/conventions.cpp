/*
 * Small helpers for the storage code. They map SQLite extended constraint codes to yes-or-no
 * tests, write comma-separated id lists and parse them strictly, turn a shell-style pattern into a
 * LIKE pattern escaped with "~", and read the last inserted row id. Each function works only on
 * its arguments.
 */
#include "dal/conventions.h"

#include <sqlite3.h>

#include <charconv>

#include "util/utf8.h"

namespace dal {

// These compare the full extended result code, so a bare SQLITE_CONSTRAINT, or another constraint
// kind, matches none of them.
bool isUniqueConstraintViolation(const sqlite::SqlError& err) { return err.code == SQLITE_CONSTRAINT_UNIQUE; }
bool isPrimaryKeyViolation(const sqlite::SqlError& err) { return err.code == SQLITE_CONSTRAINT_PRIMARYKEY; }
bool isForeignKeyViolation(const sqlite::SqlError& err) { return err.code == SQLITE_CONSTRAINT_FOREIGNKEY; }

std::string csvUint64(const std::vector<std::uint64_t>& ids) {
  std::string out;
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (i > 0) out += ',';
    out += std::to_string(ids[i]);
  }
  return out;
}

std::optional<std::vector<std::uint64_t>> uncsvUint64(std::string_view text) {
  std::vector<std::uint64_t> ids;
  std::size_t start = 0;
  for (;;) {
    std::size_t end = text.find(',', start);
    std::string_view piece = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    // An empty piece rejects the whole list. Such a piece comes from empty text or from a leading,
    // trailing or doubled comma.
    if (piece.empty()) return std::nullopt;
    for (char c : piece) {
      // Only ASCII digits pass, so "+1", "-1" and " 1" are refused here before from_chars sees
      // them.
      if (c < '0' || c > '9') return std::nullopt;
    }
    std::uint64_t v = 0;
    auto [p, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), v);
    // A value above 2^64-1, such as "18446744073709551616", gives result_out_of_range and rejects
    // the whole list.
    if (ec != std::errc() || p != piece.data() + piece.size()) return std::nullopt;
    ids.push_back(v);
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return ids;
}

std::string makeShellRx(std::string_view pattern) {
  std::string out;
  out.reserve(pattern.size() + 4);
  for (std::size_t i = 0; i < pattern.size();) {
    const util::utf8::Rune r = util::utf8::Decode(pattern, i);
    // Works one UTF-8 character at a time. An invalid sequence is written as U+FFFD and skipped by
    // the length Decode reports.
    const std::string_view ch = r.valid ? pattern.substr(i, r.len) : util::utf8::kReplacement;
    i += r.len;
    if (ch == "*") {
      out += '%';
    } else if (ch == "?") {
      out += '_';
    } else if (ch == "%" || ch == "_" || ch == "~") {
      out += '~';
      out += ch;
    } else {
      out += ch;
    }
  }
  return out;
}

std::uint64_t getLastInsertId(const sqlite::Database& db) { return static_cast<std::uint64_t>(db.LastInsertRowid()); }

}  // namespace dal
