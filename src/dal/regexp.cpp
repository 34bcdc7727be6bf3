#include "dal/regexp.h"

#include <regex.h>
#include <sqlite3.h>

#include <array>
#include <chrono>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include <fmt/format.h>

#include "models/regex_bounds.h"

namespace dal {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int kRegexFlags = REG_EXTENDED | REG_ICASE | REG_NOSUB;
constexpr std::size_t kErrorBufSize = 1024;
// regexec keeps every state it meets in the compiled pattern for the next
// call, unbounded; a pattern whose states multiply (a loop before a counted
// part) over many long names would hold hundreds of MiB and look each state
// up among all of them. The pattern is compiled afresh once the texts it was
// run over since its last compilation reach this many bytes.
constexpr std::size_t kRecompileAfterBytes = 4096;
// The matching time (regexec and the compilations after the first) one
// statement may spend on its pattern. An ordinary pattern matches a fleet's
// series table (610,000 rows, 10,000 names) in a few milliseconds of it, the
// whole read taking about 0.1 s (bench/pattern_bench.cpp); a pattern within
// the bounds can still take milliseconds per long name made to defeat it,
// and a statement that runs it over tens of thousands of them would hold the
// storage thread for minutes.
constexpr int kMatchBudgetSeconds = 3;
constexpr Clock::duration kMatchBudget = std::chrono::seconds(kMatchBudgetSeconds);
// A pattern that ran past the budget is refused at once by the statements of
// its connection for this long, so that repeated requests (reads of a group
// need no credentials) do not spend the budget again and again.
constexpr int kRefusedMinutes = 10;
constexpr Clock::duration kRefusedFor = std::chrono::minutes(kRefusedMinutes);
constexpr std::size_t kRefusedMax = 32;
// The texts one statement keeps the answers of: series rows repeat each
// source name (61 times in a fleet), and a known answer saves the regexec.
// A fleet's 10,000 names fit; a table of long names keeps its first few
// thousand.
constexpr std::size_t kMemoMaxTexts = 16384;
constexpr std::size_t kMemoMaxBytes = std::size_t{1} << 20;

// What one connection keeps between its statements: the patterns that ran
// past the budget. SQLite runs one statement step of a connection at a time,
// so one thread at a time calls in here.
class ConnectionPatterns {
 public:
  // Whether pattern ran past the budget within kRefusedFor; *ago: how long ago.
  bool Refused(std::string_view pattern, Clock::time_point now, Clock::duration* ago) {
    while (!refused_.empty() && now - refused_.front().second >= kRefusedFor) refused_.pop_front();
    for (const auto& [p, at] : refused_) {
      if (p == pattern) {
        *ago = now - at;
        return true;
      }
    }
    return false;
  }
  void Refuse(std::string pattern, Clock::time_point now) {
    if (refused_.size() >= kRefusedMax) refused_.pop_front();
    refused_.emplace_back(std::move(pattern), now);
  }

 private:
  // The oldest first.
  std::deque<std::pair<std::string, Clock::time_point>> refused_;
};

// One compilation of a pattern and the texts run over since.
class Compiled {
 public:
  Compiled() = default;
  Compiled(const Compiled&) = delete;
  Compiled& operator=(const Compiled&) = delete;
  ~Compiled() {
    if (compiled_) regfree(&rx_);
  }

  // Compiles pattern, to be run over each text as it is or after the
  // sentinel (models::kRegexSentinel); "" on success, else the compiler's
  // message.
  std::string Compile(std::string pattern, bool afterSentinel = false) {
    pattern_ = std::move(pattern);
    afterSentinel_ = afterSentinel;
    const int rc = regcomp(&rx_, pattern_.c_str(), kRegexFlags);
    if (rc != 0) {
      std::array<char, kErrorBufSize> buf{};
      regerror(rc, &rx_, buf.data(), buf.size());
      return buf.data();
    }
    compiled_ = true;
    return "";
  }

  // Whether text (len bytes) matches; false when it did not compile.
  bool Matches(const char* text, std::size_t len) {
    if (!compiled_) return false;
    if (bytesRun_ > 0 && bytesRun_ + len + 1 > kRecompileAfterBytes) {
      // Compiled once before: it compiles again.
      regex_t fresh;
      if (regcomp(&fresh, pattern_.c_str(), kRegexFlags) == 0) {
        regfree(&rx_);
        rx_ = fresh;
        bytesRun_ = 0;
      }
    }
    bytesRun_ += len + 1;
    if (!afterSentinel_) return regexec(&rx_, text, 0, nullptr, 0) == 0;
    sentinelText_.assign(1, models::kRegexSentinel);
    sentinelText_.append(text, len);
    return regexec(&rx_, sentinelText_.c_str(), 0, nullptr, 0) == 0;
  }

 private:
  regex_t rx_{};
  bool compiled_ = false;
  std::string pattern_;
  bool afterSentinel_ = false;
  std::string sentinelText_;  // the sentinel and the text being matched
  std::size_t bytesRun_ = 0;
};

// The answers of a statement's pattern for the texts it met: the last text
// (a source's series rows mostly lie one after another, made as its agent
// reported them together) and a bounded map of the others.
class Memo {
 public:
  std::optional<bool> Find(std::string_view text) const {
    if (hasLast_ && text == last_) return lastMatched_;
    if (auto it = answers_.find(text); it != answers_.end()) return it->second;
    return std::nullopt;
  }
  void Keep(std::string_view text, bool matched) {
    last_.assign(text);
    lastMatched_ = matched;
    hasLast_ = true;
    if (answers_.size() >= kMemoMaxTexts || bytes_ + text.size() > kMemoMaxBytes) return;
    answers_.emplace(std::string(text), matched);
    bytes_ += text.size();
  }

 private:
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  std::string last_;
  bool lastMatched_ = false;
  bool hasLast_ = false;
  std::unordered_map<std::string, bool, Hash, std::equal_to<>> answers_;
  std::size_t bytes_ = 0;  // the texts in answers_
};

// A pattern kept by SQLite beside a constant argument (a bound parameter) for
// one run of a statement, so that the statement compiles its pattern once
// rather than once per row.
struct CompiledPattern {
  std::string pattern;  // as the statement gave it
  // Its single-pass form (models::RegexSinglePassForm), or the pattern itself.
  std::unique_ptr<Compiled> form;
  // The pattern itself, compiled at the first text with a line feed when the
  // form is "^.*(P)": there the C library's reading of "^" inside the form
  // (after the line feed that ".*" took) is not the pattern's. No source name
  // has one.
  std::unique_ptr<Compiled> asWritten;
  bool lineFeedsAsWritten = false;
  Clock::duration spent{};  // the matching time of the statement so far
  Memo memo;
};

void freePattern(void* p) { delete static_cast<CompiledPattern*>(p); }

// Compiles pattern into cp after the bounds of a pattern, in its single-pass
// form; "" on success, else the words of the bound it is past or the
// compiler's message.
std::string compile(const char* pattern, CompiledPattern* cp) {
  if (std::string bound = models::RegexBoundProblem(pattern); !bound.empty()) {
    return "the pattern is refused: " + bound;
  }
  cp->pattern = pattern;
  if (models::RegexSinglePass form = models::RegexSinglePassForm(pattern); form.pattern != cp->pattern) {
    auto compiled = std::make_unique<Compiled>();
    cp->lineFeedsAsWritten = !form.afterSentinel;
    if (compiled->Compile(std::move(form.pattern), form.afterSentinel).empty()) {
      cp->form = std::move(compiled);
      return "";
    }
    // A form that does not compile: the pattern itself, which says why when
    // it does not compile either.
  }
  auto compiled = std::make_unique<Compiled>();
  if (std::string err = compiled->Compile(cp->pattern); !err.empty()) return err;
  cp->form = std::move(compiled);
  cp->lineFeedsAsWritten = false;
  return "";
}

std::string overBudgetWords() {
  return fmt::format(
      "the pattern took more than {} s to match the source names: it is refused for {} minutes; simplify it",
      kMatchBudgetSeconds, kRefusedMinutes);
}

// Whether text matches; false with *error set once the statement's matching
// has taken more than the budget.
bool match(CompiledPattern* cp, const char* text, std::string* error) {
  const std::size_t len = std::strlen(text);
  if (std::optional<bool> known = cp->memo.Find(std::string_view(text, len))) return *known;
  const Clock::time_point start = Clock::now();
  bool matched = false;
  if (!cp->lineFeedsAsWritten || std::memchr(text, '\n', len) == nullptr) {
    matched = cp->form->Matches(text, len);
  } else {
    if (!cp->asWritten) {
      cp->asWritten = std::make_unique<Compiled>();
      (void)cp->asWritten->Compile(cp->pattern);  // compiles as its form did (else matches nothing)
    }
    matched = cp->asWritten->Matches(text, len);
  }
  cp->spent += Clock::now() - start;
  if (cp->spent > kMatchBudget) *error = overBudgetWords();
  cp->memo.Keep(std::string_view(text, len), matched);
  return matched;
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
  auto* conn = static_cast<ConnectionPatterns*>(sqlite3_user_data(ctx));
  std::string error;

  auto* cp = static_cast<CompiledPattern*>(sqlite3_get_auxdata(ctx, 0));
  bool matched = false;
  if (cp == nullptr) {
    Clock::duration ago{};
    if (conn->Refused(pattern, Clock::now(), &ago)) {
      const auto secondsAgo = std::chrono::duration_cast<std::chrono::seconds>(ago).count();
      error = fmt::format(
          "the pattern took more than {} s to match the source names {} s ago: it is refused for {} minutes from "
          "then; simplify it",
          kMatchBudgetSeconds, secondsAgo, kRefusedMinutes);
      sqlite3_result_error(ctx, error.c_str(), -1);
      return;
    }
    auto fresh = std::make_unique<CompiledPattern>();
    if (error = compile(pattern, fresh.get()); !error.empty()) {
      sqlite3_result_error(ctx, error.c_str(), -1);
      return;
    }
    // Matched first: SQLite keeps the pattern for later rows, or frees it at
    // once when it cannot (a pattern that differs per row).
    matched = match(fresh.get(), text, &error);
    sqlite3_set_auxdata(ctx, 0, fresh.release(), freePattern);
  } else {
    matched = match(cp, text, &error);
  }
  if (!error.empty()) {
    conn->Refuse(pattern, Clock::now());
    sqlite3_result_error(ctx, error.c_str(), -1);
    return;
  }
  sqlite3_result_int(ctx, matched ? 1 : 0);
}

void freeConnectionPatterns(void* p) { delete static_cast<ConnectionPatterns*>(p); }

}  // namespace

int register_regex_func(sqlite3* db) {
  // SQLite frees the state with the function (on failure too).
  return sqlite3_create_function_v2(db, "regexp", 2, SQLITE_UTF8 | SQLITE_DETERMINISTIC, new ConnectionPatterns,
                                    regexpFunc, nullptr, nullptr, freeConnectionPatterns);
}

}  // namespace dal
