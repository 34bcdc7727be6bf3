#include "dal/regexp.h"

#include <sqlite3.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "dal/group_matches.h"
#include "models/source_pattern.h"

namespace dal {
namespace {

// What a statement keeps beside its pattern argument for its later rows
// while the argument stays the same (a bound parameter): inside a GroupRead
// the answers kept for the pattern's text (group_matches.h), else the pattern
// compiled at the first row. Either way it keeps the answer for the text of
// the row before: a source's series rows lie one after another (its agent
// reported them together), so a read over the series table meets each name
// many times in a row, and one comparison spares the lookup or the match
// (one name's bytes, whatever the table holds).
struct Compiled {
  std::optional<models::SourcePattern> pattern;
  std::shared_ptr<GroupMatches::Pattern> answers;
  std::string lastText;
  bool lastMatched = false;
  bool hasLast = false;

  // The answer for text; nullopt when the matcher has yet to give it (read
  // notes the name as met unanswered).
  std::optional<bool> Matches(std::string_view text, GroupRead* read) {
    if (hasLast && text == lastText) return lastMatched;
    if (answers) {
      GroupMatches::Answer a = read->Matches()->Lookup(answers, text);
      if (a == GroupMatches::Answer::kNotYet) {
        read->Missed(answers);
        return std::nullopt;
      }
      lastMatched = a == GroupMatches::Answer::kYes;
    } else {
      lastMatched = pattern->Matches(text);
    }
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
  GroupRead* read = GroupRead::Current();
  if (read != nullptr && read->Matches() == nullptr) read = nullptr;
  auto* kept = static_cast<Compiled*>(sqlite3_get_auxdata(ctx, 0));
  std::unique_ptr<Compiled> made;
  if (kept == nullptr || (kept->answers != nullptr) != (read != nullptr)) {
    const std::string_view rx = textOf(argv[0]);
    if (rx.data() == nullptr) {
      sqlite3_result_error_nomem(ctx);
      return;
    }
    made = std::make_unique<Compiled>();
    std::string problem;
    if (read != nullptr) {
      made->answers = read->Matches()->Answers(rx);
      problem = GroupMatches::Refusal(*made->answers);
    } else {
      made->pattern = models::SourcePattern::Compile(rx, &problem);
    }
    if (!problem.empty()) {
      // The statement fails with the words (a refused pattern is no "no match").
      problem = "the pattern is refused: " + problem;
      sqlite3_result_error(ctx, problem.c_str(), -1);
      return;
    }
    kept = made.get();
  }
  // Not answered yet counts as no match: the read is run again once it is.
  sqlite3_result_int(ctx, kept->Matches(text, read).value_or(false) ? 1 : 0);
  // SQLite keeps it for the later rows, or frees it at once when it cannot
  // (a pattern that differs per row).
  if (made) sqlite3_set_auxdata(ctx, 0, made.release(), freeCompiled);
}

}  // namespace

int register_regex_func(sqlite3* db) {
  return sqlite3_create_function(db, "regexp", 2, SQLITE_UTF8 | SQLITE_DETERMINISTIC, nullptr, regexpFunc, nullptr,
                                 nullptr);
}

}  // namespace dal
