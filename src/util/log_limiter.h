// util::log::RateLimiter: keeps a flood of one kind of log line (bad datagrams
// from one sender, a full disk failing every sample) from flooding the log.
//
//   util::log::RateLimiter badPackets("udp");            // 5 lines a second per key
//   badPackets.Printf(senderHost, "udp: bad packet from {}: ...", from);
//
// Per key (a sender, a file; "" when the kind has no keys) at most `burst`
// lines are written in each period; the lines beyond are counted. When a key's
// period is over, its count is written as one summary line, before the next
// line of that key or at the latest at the next Flush (or when the limiter
// ends):
//   "<label>: 2431 similar lines suppressed for [<key>]"   ("" key: no "for")
// A key that stands for a kind of line (WriteKind: a request scope keys its
// lines by the client and the format text) names the client and the last
// line it held back instead, cut as util::log::Cut cuts a value, so that the
// summary shows what was suppressed, filled in, never a format text:
//   "<label>: 212 similar lines suppressed for [<who> <last line held back>]"
// Across all keys at most `total` lines are written per period (the lines
// beyond are counted under their key), and at most `maxKeys` keys are
// followed at once (the lines of further keys count under the "" key). So a
// period writes at most `total` lines and `maxKeys` + 1 summaries.
//
// Any thread may call any method; one mutex guards the counts.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "util/clock.h"

namespace util::log {

class RateLimiter {
 public:
  struct Options {
    std::size_t burst = 5;                   // lines per key and period
    std::size_t total = 20;                  // lines of all keys per period
    std::chrono::milliseconds period{1000};  // length of a period
    std::size_t maxKeys = 64;                // keys followed at once
    std::shared_ptr<Clock> clock;            // SystemClock() when empty
  };

  explicit RateLimiter(std::string label);
  RateLimiter(std::string label, Options opts);
  // Writes the summaries still pending.
  ~RateLimiter();
  RateLimiter(const RateLimiter&) = delete;
  RateLimiter& operator=(const RateLimiter&) = delete;

  // Writes line unless key has had its share of this period; true when written.
  bool Write(std::string_view key, std::string_view line);
  // As Write, for a key that stands for a kind of line: its summary names
  // who and the last line of the key held back (cut), not the key.
  bool WriteKind(std::string_view key, std::string_view who, std::string_view line);

  template <typename... Args>
  bool Printf(std::string_view key, fmt::format_string<Args...> f, Args&&... args) {
    if (!admit(key)) return false;
    write(fmt::format(f, std::forward<Args>(args)...));
    return true;
  }

  // Writes the summaries of the periods that are over. An owner with a loop
  // calls it now and then so a flood that stopped is summed up soon.
  void Flush();
  // Writes every pending summary now, also of periods not yet over (for an
  // owner that stops).
  void FlushAll();

 private:
  struct keyState {
    Clock::TimePoint start;      // start of the key's current period
    std::size_t written = 0;     // lines written in it
    std::uint64_t suppressed = 0;
    std::string shown;           // what the summary names instead of the key ("": the key)
  };
  // A line of a kind (WriteKind): who wrote it, and the line.
  struct kindLine {
    std::string_view who;
    std::string_view line;
  };

  // Counts a line of key; true when it may be written. Writes the summary of
  // the key's previous period first when one is due. kind: the line of a
  // key that stands for a kind, kept for the summary when held back.
  bool admit(std::string_view key, const kindLine* kind = nullptr);
  static void write(std::string_view line);
  // mu_ held: the summary line of key, if any, and a new period for it.
  void closePeriodLocked(const std::string& key, keyState& st, Clock::TimePoint now);
  // mu_ held: the keys whose period is over summed up and forgotten.
  void sweepExpiredLocked(Clock::TimePoint now);

  const std::string label_;
  const Options opts_;
  const std::shared_ptr<Clock> clock_;

  std::mutex mu_;
  // Guarded by mu_: the keys followed, and the period of the total budget.
  std::map<std::string, keyState, std::less<>> keys_;
  Clock::TimePoint totalStart_{};
  std::size_t totalWritten_ = 0;
};

}  // namespace util::log
