#include "dal/regexp.h"

#include <regex.h>
#include <sqlite3.h>

#include <array>
#include <cstring>
#include <string>

#include "models/regex_bounds.h"

namespace dal {
namespace {

constexpr int kRegexFlags = REG_EXTENDED | REG_ICASE | REG_NOSUB;
constexpr std::size_t kErrorBufSize = 1024;
// regexec keeps every state it meets in the compiled pattern for the next
// call, unbounded; a pattern whose states multiply (a loop before a counted
// part) over many long names would hold hundreds of MiB and look each state
// up among all of them. The pattern is compiled afresh once the texts it was
// run over since its last compilation reach this many bytes.
constexpr std::size_t kRecompileAfterBytes = 4096;

// A compiled pattern kept by SQLite beside a constant argument (a bound
// parameter), so a statement compiles its pattern once rather than once per row.
struct CompiledPattern {
  regex_t rx{};
  std::string pattern;
  std::size_t bytesRun = 0;  // the texts run over since rx was compiled
};

void freePattern(void* p) {
  auto* cp = static_cast<CompiledPattern*>(p);
  regfree(&cp->rx);
  delete cp;
}

// Compiles pattern into *rx after the bounds of a pattern; "" on success,
// else the words of the bound it is past or the compiler's message.
std::string compile(const char* pattern, regex_t* rx) {
  if (std::string bound = models::RegexBoundProblem(pattern); !bound.empty()) {
    return "the pattern is refused: " + bound;
  }
  const int rc = regcomp(rx, pattern, kRegexFlags);
  if (rc == 0) return "";
  std::array<char, kErrorBufSize> buf{};
  regerror(rc, rx, buf.data(), buf.size());
  return buf.data();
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
  const std::size_t textLen = std::strlen(text) + 1;

  auto* cp = static_cast<CompiledPattern*>(sqlite3_get_auxdata(ctx, 0));
  if (cp != nullptr && cp->bytesRun > 0 && cp->bytesRun + textLen > kRecompileAfterBytes) {
    // Compiled once before, within the bounds: it compiles again.
    regex_t fresh;
    if (regcomp(&fresh, cp->pattern.c_str(), kRegexFlags) == 0) {
      regfree(&cp->rx);
      cp->rx = fresh;
      cp->bytesRun = 0;
    }
  }
  if (cp == nullptr) {
    auto* fresh = new CompiledPattern;
    if (std::string err = compile(pattern, &fresh->rx); !err.empty()) {
      delete fresh;
      sqlite3_result_error(ctx, err.c_str(), -1);
      return;
    }
    fresh->pattern = pattern;
    // Matched first: SQLite keeps the pattern for later rows, or frees it at
    // once when it cannot (a pattern that differs per row).
    fresh->bytesRun = textLen;
    const bool match = regexec(&fresh->rx, text, 0, nullptr, 0) == 0;
    sqlite3_set_auxdata(ctx, 0, fresh, freePattern);
    sqlite3_result_int(ctx, match ? 1 : 0);
    return;
  }
  cp->bytesRun += textLen;
  sqlite3_result_int(ctx, regexec(&cp->rx, text, 0, nullptr, 0) == 0 ? 1 : 0);
}

}  // namespace

int register_regex_func(sqlite3* db) {
  return sqlite3_create_function(db, "regexp", 2, SQLITE_UTF8 | SQLITE_DETERMINISTIC, nullptr, regexpFunc, nullptr,
                                 nullptr);
}

}  // namespace dal
