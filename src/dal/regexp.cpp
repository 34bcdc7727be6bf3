#include "dal/regexp.h"

#include <regex.h>
#include <sqlite3.h>

#include <array>
#include <string>

namespace dal {
namespace {

constexpr int kRegexFlags = REG_EXTENDED | REG_ICASE | REG_NOSUB;
constexpr std::size_t kErrorBufSize = 1024;

// A compiled pattern kept by SQLite beside a constant argument (a bound
// parameter), so a statement compiles its pattern once rather than once per row.
struct CompiledPattern {
  regex_t rx;
};

void freePattern(void* p) {
  auto* cp = static_cast<CompiledPattern*>(p);
  regfree(&cp->rx);
  delete cp;
}

void regexpFunc(sqlite3_context* ctx, int argc, sqlite3_value** argv) {
  if (argc != 2 || sqlite3_value_type(argv[0]) == SQLITE_NULL || sqlite3_value_type(argv[1]) == SQLITE_NULL) {
    sqlite3_result_int(ctx, 0);
    return;
  }
  const auto* pattern = reinterpret_cast<const char*>(sqlite3_value_text(argv[0]));
  const auto* text = reinterpret_cast<const char*>(sqlite3_value_text(argv[1]));
  if (pattern == nullptr || text == nullptr) {
    sqlite3_result_error_nomem(ctx);
    return;
  }

  auto* cp = static_cast<CompiledPattern*>(sqlite3_get_auxdata(ctx, 0));
  if (cp == nullptr) {
    auto fresh = new CompiledPattern;
    int rc = regcomp(&fresh->rx, pattern, kRegexFlags);
    if (rc != 0) {
      std::array<char, kErrorBufSize> buf{};
      regerror(rc, &fresh->rx, buf.data(), buf.size());
      delete fresh;
      sqlite3_result_error(ctx, buf.data(), -1);
      return;
    }
    // SQLite keeps the pattern for later rows, or frees it at once (then cp is gone).
    sqlite3_set_auxdata(ctx, 0, fresh, freePattern);
    cp = static_cast<CompiledPattern*>(sqlite3_get_auxdata(ctx, 0));
    if (cp == nullptr) {
      // Not kept (a pattern that differs per row): compile for this row only.
      regex_t rx;
      if (regcomp(&rx, pattern, kRegexFlags) != 0) {
        sqlite3_result_int(ctx, 0);
        return;
      }
      int m = regexec(&rx, text, 0, nullptr, 0);
      regfree(&rx);
      sqlite3_result_int(ctx, m == 0 ? 1 : 0);
      return;
    }
  }
  sqlite3_result_int(ctx, regexec(&cp->rx, text, 0, nullptr, 0) == 0 ? 1 : 0);
}

}  // namespace

int register_regex_func(sqlite3* db) {
  return sqlite3_create_function(db, "regexp", 2, SQLITE_UTF8 | SQLITE_DETERMINISTIC, nullptr, regexpFunc, nullptr,
                                 nullptr);
}

}  // namespace dal
