// util log: the process log of korvane-server and korvane-agent.
//
// Every line starts with the local date and time, "YYYY/MM/DD HH:MM:SS.uuuuuu ",
// then the message. One entry is one line: control characters inside a
// message (text taken from requests may hold any) are written as escapes,
// "\n", "\r", "\t", "\x1b". Until OpenFile succeeds, lines go to standard
// error. Any thread may log; one mutex orders whole lines. Repeated lines of
// one kind can be thinned out with util::log::RateLimiter (log_limiter.h).
#pragma once

#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "util/error.h"

namespace util::log {

// Opens (creating with mode 0644, appending) the log file and sends every later
// line there. Returns the open error in the form "open <path>: <reason>".
Error OpenFile(const std::string& path);

// Writes one line (one trailing line feed is dropped; the line's own is added).
void Write(std::string_view message);
// Writes one line as Write does, past any LimitScope (the limiters' own writes).
void WriteUnlimited(std::string_view message);

class RateLimiter;

// While a LimitScope lives, every line its thread writes goes through limiter
// under key (a few a period, then a count of the rest): for work that would
// otherwise write one line per item when something below it fails for every
// item. Scopes nest; the innermost holds. What a limiter writes itself is
// never limited again.
class LimitScope {
 public:
  LimitScope(RateLimiter& limiter, std::string key);
  ~LimitScope();
  LimitScope(const LimitScope&) = delete;
  LimitScope& operator=(const LimitScope&) = delete;

 private:
  RateLimiter* limiter_;
  std::string key_;
  LimitScope* outer_;
  friend void Write(std::string_view message);
};

// The prefix for a given time, exposed for tests: "2026/12/13 15:01:53.123456 ".
std::string Prefix(long long unix_seconds, long microseconds);

// Test hook: while capturing, lines (without prefix) are kept in memory as
// well as written. Capture() starts afresh; Captured() returns a copy.
void StartCapture();
void StopCapture();
std::vector<std::string> Captured();

}  // namespace util::log

// Convenience alias used throughout: util::Logf("dal: started").
namespace util {
template <typename... Args>
void Logf(fmt::format_string<Args...> f, Args&&... args) {
  log::Write(fmt::format(f, std::forward<Args>(args)...));
}
}  // namespace util
