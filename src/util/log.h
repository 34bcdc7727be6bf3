// util log: the process log of korvane-server and korvane-agent.
//
// Every line starts with the local date and time, "YYYY/MM/DD HH:MM:SS.uuuuuu ",
// then the message. One entry is one line: control characters inside a
// message (text taken from requests may hold any) are written as escapes,
// "\n", "\r", "\t", "\x1b". Until OpenFile succeeds, lines go to standard
// error; after, each line goes to the file in one write, or, when the file
// cannot take it whole (a full disk), whole to standard error instead,
// written without ever waiting for a reader (a pipe nobody reads does not
// stop the threads that log): a line neither takes is lost and counted, and
// the count said in a line of its own ("log: N lines were lost from ... to
// ...") before the next line that goes to either; a count that went to
// standard error is written into the file too, before the first line the
// file takes again. Any thread may log; one mutex orders whole lines.
// Repeated lines of one kind can be thinned out with util::log::RateLimiter
// (log_limiter.h).
//
// A line written while serving a request (inside a request scope, below)
// goes through the server's limiter under the client and the line's kind
// (the format text of util::Logf), and every text or error value in it is
// cut to a few hundred bytes (Cut): one client can neither flood the log
// with one kind of failure nor grow a line to the size of its request.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "util/error.h"

namespace util::log {

// Opens (creating with mode 0644, appending) the log file and sends every later
// line there. Returns the open error in the form "open <path>: <reason>".
Error OpenFile(const std::string& path);

// Writes one line (one trailing line feed is dropped; the line's own is added).
// kind names the kind of line (util::Logf passes its format text); inside a
// request scope it is part of the limiter's key.
void Write(std::string_view message, std::string_view kind = {});
// Writes one line as Write does, past any LimitScope (the limiters' own writes).
void WriteUnlimited(std::string_view message);

// Values longer than this are cut in the lines of a request scope.
inline constexpr std::size_t kCutAbove = 256;

// A value taken from a request, fit for a log line: the value itself when it
// has at most kCutAbove bytes; otherwise its first kCutAbove bytes (less the
// end of a UTF-8 character split there) and "...(cut, N bytes)", N being the
// value's full length.
std::string Cut(std::string_view value);

class RateLimiter;

// While a LimitScope lives, every line its thread writes goes through limiter
// under key (a few a period, then a count of the rest): for work that would
// otherwise write one line per item when something below it fails for every
// item. Scopes nest; the innermost holds. What a limiter writes itself is
// never limited again.
//
// A request scope (Mode::kRequest, keyed by the client) keys each line by the
// client and the line's kind, so that a flood of one kind leaves the first
// lines of every other kind to read (the count of a kind's lines held back
// names the client and the last of them, cut: RateLimiter::WriteKind), and
// has util::Logf cut its text and error values (Cut). A storage operation
// run for a request on another thread re-enters the request's scope there
// (Current, then the Ref constructor), so its lines count against the same
// client.
class LimitScope {
 public:
  enum class Mode { kOneKey, kRequest };
  // What a thread's innermost scope is; an empty one (no limiter) for none.
  struct Ref {
    RateLimiter* limiter = nullptr;
    std::string key;
    Mode mode = Mode::kOneKey;
  };

  LimitScope(RateLimiter& limiter, std::string key, Mode mode = Mode::kOneKey);
  // The scope ref names, on this thread; no scope at all when ref is empty.
  // The caller keeps ref's limiter alive for as long as the scope lives.
  explicit LimitScope(Ref ref);
  ~LimitScope();
  LimitScope(const LimitScope&) = delete;
  LimitScope& operator=(const LimitScope&) = delete;

  static Ref Current();
  // True inside a request scope: util::Logf cuts its text values.
  static bool CutsValues();

 private:
  Ref ref_;
  bool active_;
  LimitScope* outer_;
  friend void Write(std::string_view message, std::string_view kind);
};

namespace detail {

// An argument of util::Logf inside a request scope: texts and errors as cut
// texts, anything else as it is.
template <typename T>
decltype(auto) CutArg(const T& v) {
  if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    return Cut(std::string_view(v));
  } else if constexpr (std::is_same_v<T, Error>) {
    return Cut(v ? std::string_view(v.Message()) : std::string_view("<nil>"));
  } else {
    return (v);
  }
}

// The line of a request scope: fmt with each value cut. A format whose
// placeholders do not fit the cut values (a placeholder meant for another type)
// formats the values whole and cuts the line instead.
template <typename... Args>
std::string FormatCut(std::string_view fmtText, const Args&... args) {
  try {
    return fmt::format(fmt::runtime(fmtText), CutArg(args)...);
  } catch (const fmt::format_error&) {
    return Cut(fmt::format(fmt::runtime(fmtText), args...));
  }
}

}  // namespace detail

// The prefix for a given time, exposed for tests: "2026/12/13 15:01:53.123456 ".
std::string Prefix(long long unix_seconds, long microseconds);

// Test hook: while capturing, lines (without prefix) are kept in memory as
// well as written. Capture() starts afresh; Captured() returns a copy.
void StartCapture();
void StopCapture();
std::vector<std::string> Captured();

// Test hook: the log file's fallback writes standard error as it does where
// no description of its own can be opened (no /proc): descriptor 2 itself,
// each write after poll(2) found room. Off again with false.
void FallBackThroughDescriptor2(bool on);

}  // namespace util::log

// Convenience alias used throughout: util::Logf("dal: started").
namespace util {
template <typename... Args>
void Logf(fmt::format_string<Args...> f, Args&&... args) {
  const fmt::string_view text = f;
  const std::string_view kind(text.data(), text.size());
  if (log::LimitScope::CutsValues()) {
    log::Write(log::detail::FormatCut(kind, args...), kind);
    return;
  }
  log::Write(fmt::format(f, std::forward<Args>(args)...), kind);
}
}  // namespace util
