#include "dal/regexp.h"

#include <sqlite3.h>

#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "models/source_pattern.h"

namespace dal {
namespace {

// A statement's pattern, compiled at its first row and kept by SQLite beside
// the argument for the later rows while the argument stays the same (a bound
// parameter), so that a statement compiles its pattern once rather than once
// per row. It keeps the answer for the text of the row before: a source's
// series rows lie one after another (its agent reported them together), so a
// read over the series table meets each name many times in a row, and one
// comparison spares the match (one name's bytes, whatever the table holds).
struct Compiled {
  explicit Compiled(models::SourcePattern p) : pattern(std::move(p)) {}

  models::SourcePattern pattern;
  std::string lastText;
  bool lastMatched = false;
  bool hasLast = false;

  bool Matches(std::string_view text) {
    if (hasLast && text == lastText) return lastMatched;
    lastMatched = pattern.Matches(text);
    lastText.assign(text);
    hasLast = true;
    return lastMatched;
  }
};

void freeCompiled(void* p) { delete static_cast<Compiled*>(p); }

std::string_view textOf(sqlite3_value* v) {
  const auto* text = reinterpret_cast<const char*>(sqlite3_value_text(v));
  if (text == nullptr) return {};
  return {text, static_cast<std::size_t>(sqlite3_value_bytes(v))};
}

void regexpFunc(sqlite3_context* ctx, int argc, sqlite3_value** argv) {
  if (argc != 2 || sqlite3_value_type(argv[0]) == SQLITE_NULL || sqlite3_value_type(argv[1]) == SQLITE_NULL) {
    sqlite3_result_int(ctx, 0);
    return;
  }
  const std::string_view text = textOf(argv[1]);
  if (text.data() == nullptr) {
    sqlite3_result_error_nomem(ctx);
    return;
  }
  if (auto* kept = static_cast<Compiled*>(sqlite3_get_auxdata(ctx, 0))) {
    sqlite3_result_int(ctx, kept->Matches(text) ? 1 : 0);
    return;
  }
  const std::string_view rx = textOf(argv[0]);
  if (rx.data() == nullptr) {
    sqlite3_result_error_nomem(ctx);
    return;
  }
  std::string problem;
  std::optional<models::SourcePattern> pattern = models::SourcePattern::Compile(rx, &problem);
  if (!pattern) {
    // The statement fails with the words (a refused pattern is no "no match").
    problem = "the pattern is refused: " + problem;
    sqlite3_result_error(ctx, problem.c_str(), -1);
    return;
  }
  auto compiled = std::make_unique<Compiled>(std::move(*pattern));
  sqlite3_result_int(ctx, compiled->Matches(text) ? 1 : 0);
  // SQLite keeps it for the later rows, or frees it at once when it cannot
  // (a pattern that differs per row).
  sqlite3_set_auxdata(ctx, 0, compiled.release(), freeCompiled);
}

}  // namespace

int register_regex_func(sqlite3* db) {
  return sqlite3_create_function(db, "regexp", 2, SQLITE_UTF8 | SQLITE_DETERMINISTIC, nullptr, regexpFunc, nullptr,
                                 nullptr);
}

}  // namespace dal
