/*
 * Counts log lines per key in fixed periods and writes the admitted ones through WriteUnlimited,
 * so the limiter's own output bypasses any LimitScope. Write, WriteKind and Printf all go through
 * admit, which under mu_ rolls the shared total window and the key's own window, summarizing a
 * key's previous period (closePeriodLocked) before its next line. Flush forgets keys whose period
 * is over; FlushAll and the destructor summarize every key but keep them.
 */
#include "util/log_limiter.h"

#include "util/log.h"

namespace util::log {

RateLimiter::RateLimiter(std::string label) : RateLimiter(std::move(label), Options{}) {}

RateLimiter::RateLimiter(std::string label, Options opts)
    : label_(std::move(label)), opts_(opts), clock_(opts.clock ? opts.clock : SystemClock()) {}

RateLimiter::~RateLimiter() { FlushAll(); }

void RateLimiter::FlushAll() {
  std::lock_guard lock(mu_);
  const Clock::TimePoint now = clock_->Now();
  for (auto& [key, st] : keys_) closePeriodLocked(key, st, now);
}

bool RateLimiter::Write(std::string_view key, std::string_view line) {
  if (!admit(key)) return false;
  write(line);
  return true;
}

bool RateLimiter::WriteKind(std::string_view key, std::string_view who, std::string_view line) {
  const kindLine kind{who, line};
  if (!admit(key, &kind)) return false;
  write(line);
  return true;
}

void RateLimiter::write(std::string_view line) { util::log::WriteUnlimited(line); }

void RateLimiter::closePeriodLocked(const std::string& key, keyState& st, Clock::TimePoint now) {
  if (st.suppressed > 0) {
    std::string line = fmt::format("{}: {} similar lines suppressed", label_, st.suppressed);
    if (!key.empty()) line += " for [" + (st.shown.empty() ? key : st.shown) + "]";
    write(line);
  }
  st = keyState{now, 0, 0, {}};
}

bool RateLimiter::admit(std::string_view key, const kindLine* kind) {
  std::lock_guard lock(mu_);
  const Clock::TimePoint now = clock_->Now();
  // totalStart_ starts at the clock's epoch, so the first call opens the total window; it rolls on
  // its own, apart from any key's period.
  if (now - totalStart_ >= opts_.period) {
    totalStart_ = now;
    totalWritten_ = 0;
  }
  auto it = keys_.find(key);
  if (it == keys_.end()) {
    if (keys_.size() >= opts_.maxKeys) sweepExpiredLocked(now);  // make room
    // Still full after the sweep: the line joins the shared "" key, which try_emplace reuses when
    // it already exists.
    if (keys_.size() >= opts_.maxKeys) key = {};
    it = keys_.try_emplace(std::string(key), keyState{now, 0, 0, {}}).first;
  }
  keyState& st = it->second;
  if (now - st.start >= opts_.period) closePeriodLocked(it->first, st, now);
  if (st.written < opts_.burst && totalWritten_ < opts_.total) {
    ++st.written;
    ++totalWritten_;
    return true;
  }
  // A line held back by either the key's burst or the shared total is counted against its own key.
  ++st.suppressed;
  // The lines of keys beyond maxKeys count under "" together: no one line stands for them.
  if (kind && !it->first.empty()) {
    // Each held-back line of a kind replaces the previous one, so the summary names the last.
    st.shown.assign(kind->who);
    if (!kind->who.empty()) st.shown += ' ';
    st.shown += Cut(kind->line);
  }
  return false;
}

void RateLimiter::Flush() {
  std::lock_guard lock(mu_);
  sweepExpiredLocked(clock_->Now());
}

void RateLimiter::sweepExpiredLocked(Clock::TimePoint now) {
  for (auto k = keys_.begin(); k != keys_.end();) {
    if (now - k->second.start < opts_.period) {
      ++k;
      continue;
    }
    closePeriodLocked(k->first, k->second, now);
    k = keys_.erase(k);
  }
}

}  // namespace util::log
