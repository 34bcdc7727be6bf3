/*
 * Keeps a shared budget of body bytes under mu_: a server total held_, and per-client totals in
 * byClient_ that list the claims holding bytes. A BodyClaim asks through BodyRoom::claim, which
 * checks both bounds. When given a deadline, claim waits on roomFreed_ until room appears, and may
 * meanwhile cut off slow bodies of other claims. give returns a claim's bytes and wakes every
 * waiter. Large bodies use their own bounds where set and never cut others.
 */
#include "httpd/body_room.h"

#include <tuple>
#include <vector>

namespace httpd {
namespace {

// How often a small body waiting for room looks again for slow bodies to
// cut off (those that were too young to judge, or still made progress).
constexpr std::chrono::milliseconds kCutEvery{250};

}  // namespace

std::size_t BodyRoom::Held(const std::string& client) {
  std::lock_guard lock(mu_);
  // An empty client name asks for the server-wide total.
  if (client.empty()) return held_;
  auto it = byClient_.find(client);
  return it == byClient_.end() ? 0 : it->second.bytes;
}

BodyRoom::Refusal BodyRoom::checkLocked(const std::string& client, std::size_t n, bool large,
                                        std::size_t* held) const {
  // A zero bound means unlimited. A large body uses the large bound only when it is set; for
  // example, largeMax 0 falls back to max.
  const std::size_t max = large && bounds_.largeMax > 0 ? bounds_.largeMax : bounds_.max;
  // Written as n > max - held_ so the sum cannot overflow, with held_ > max guarding the
  // subtraction. For example, max 100 and held_ 70: n 30 fits, n 31 is refused.
  if (max > 0 && (held_ > max || n > max - held_)) {
    *held = held_;
    return Refusal::kServerFull;
  }
  const std::size_t perClient = large && bounds_.largePerClient > 0 ? bounds_.largePerClient : bounds_.perClient;
  if (perClient > 0) {
    auto it = byClient_.find(client);
    const std::size_t mine = it == byClient_.end() ? 0 : it->second.bytes;
    if (mine > perClient || n > perClient - mine) {
      *held = mine;
      return Refusal::kClientFull;
    }
  }
  return Refusal::kNone;
}

BodyRoom::Refusal BodyRoom::claim(BodyClaim& c, std::size_t n, bool large, std::size_t* held,
                                  std::chrono::steady_clock::time_point deadline, bool take, bool mayCut) {
  using clock = std::chrono::steady_clock;
  std::unique_lock lock(mu_);
  Refusal r = checkLocked(c.client_, n, large, held);
  clock::time_point nextCut{};  // the epoch: at once
  // Without waiting, the deadline is the epoch, so the loop never runs and the first check is the
  // answer.
  for (clock::time_point now = clock::now(); r != Refusal::kNone && now < deadline; now = clock::now()) {
    // nextCut starts at the epoch, so the first pass cuts at once and later passes at most every
    // kCutEvery.
    if (mayCut && now >= nextCut) {
      cutSlowestLocked(c, n, r);
      nextCut = now + kCutEvery;
    }
    roomFreed_.wait_until(lock, mayCut ? std::min(deadline, nextCut) : deadline);
    r = checkLocked(c.client_, n, large, held);
  }
  // A refusal, a check without take, or a zero claim changes nothing. A claim joins its client's
  // set only with its first bytes, so give removes it once.
  if (r != Refusal::kNone || !take || n == 0) return r;
  held_ += n;
  clientRoom& mine = byClient_[c.client_];
  mine.bytes += n;
  if (c.bytes_ == 0) mine.claims.insert(&c);
  c.bytes_ += n;
  return r;
}

void BodyRoom::cutSlowestLocked(const BodyClaim& c, std::size_t n, Refusal refused) {
  // What the bound that refused lacks, less what bodies cut off before
  // are about to give back.
  std::size_t lacking = 0;
  auto mine = byClient_.find(c.client_);
  if (refused == Refusal::kServerFull) {
    // The overshoot of the plain bound. For example, max 100, held_ 90 and n 30 give lacking 20.
    lacking = held_ + n - std::min(held_ + n, bounds_.max);
  } else {
    const std::size_t held = mine == byClient_.end() ? 0 : mine->second.bytes;
    lacking = held + n - std::min(held + n, bounds_.perClient);
  }
  // The bodies being read that may be cut: of any client, or of c's own.
  std::vector<std::tuple<double, std::size_t, BodyClaim*>> slow;  // pace, bytes held (more first), claim
  const auto now = std::chrono::steady_clock::now();
  auto consider = [&](const clientRoom& room) {
    for (BodyClaim* other : room.claims) {
      if (other->cut_) {
        // A body already cut off will give its bytes back, so they count against what is lacking.
        lacking -= std::min(lacking, other->bytes_);
        continue;
      }
      // The waiting claim itself and claims without a connection are never cut.
      if (other == &c || other->conn_ == nullptr) continue;
      const std::optional<double> pace = other->conn_->BodyRate(now);
      // Only bodies whose pace is below minRate qualify. A missing pace spares the body.
      if (pace && *pace < static_cast<double>(bounds_.minRate)) slow.emplace_back(*pace, other->bytes_, other);
    }
  };
  if (refused == Refusal::kServerFull) {
    for (const auto& [client, room] : byClient_) consider(room);
  } else if (mine != byClient_.end()) {
    consider(mine->second);
  }
  if (lacking == 0 || slow.empty()) return;
  // The least progress first; of equals, the one holding most.
  std::sort(slow.begin(), slow.end(), [](const auto& a, const auto& b) {
    return std::get<0>(a) != std::get<0>(b) ? std::get<0>(a) < std::get<0>(b) : std::get<1>(a) > std::get<1>(b);
  });
  for (const auto& [pace, bytes, other] : slow) {
    if (lacking == 0) break;
    if (!other->conn_->CutSlowBody()) continue;  // its body came whole, or it was cut off meanwhile
    other->cut_ = true;
    // Cutting stops once the expected returns cover the shortfall. The room itself frees only when
    // those claims give their bytes back.
    lacking -= std::min(lacking, bytes);
  }
}

void BodyRoom::give(BodyClaim& c) {
  if (c.bytes_ == 0) return;
  {
    std::lock_guard lock(mu_);
    // A client whose total reaches zero is dropped from byClient_.
    held_ -= c.bytes_;
    auto it = byClient_.find(c.client_);
    if (it != byClient_.end()) {
      it->second.claims.erase(&c);
      if ((it->second.bytes -= c.bytes_) == 0) byClient_.erase(it);
    }
    c.bytes_ = 0;
  }
  // Notified after unlocking. Every waiter is woken, since each may need a different amount.
  roomFreed_.notify_all();
}

bool BodyClaim::large(std::size_t n) const {
  const std::size_t limit = room_.Limits().large;
  // Large when the claim's total would pass the large limit. For example, with a limit of 1024 KiB
  // and 900 KiB held, n 200 KiB makes the claim large.
  return limit > 0 && bytes_ + n > limit;
}

bool BodyClaim::MayWait(std::size_t n) const {
  // Waiting applies only after a refusal, for a small body, when smallWait is set and its window,
  // fixed at the first wait, has not closed.
  return refused_ != BodyRoom::Refusal::kNone && room_.Limits().smallWait.count() > 0 && !large(n) &&
         (!waitUntil_ || std::chrono::steady_clock::now() < *waitUntil_);
}

std::chrono::steady_clock::time_point BodyClaim::waitUntil() {
  // The window is fixed at the first waiting claim and kept for later ones, so a body waits at
  // most smallWait in total.
  if (!waitUntil_) waitUntil_ = std::chrono::steady_clock::now() + room_.Limits().smallWait;
  return *waitUntil_;
}

bool BodyClaim::claim(std::size_t n, bool take, bool wait) {
  wanted_ = bytes_ + n;
  const bool big = large(n);
  refused_ = room_.claim(*this, n, big, &heldByBound_, wait ? waitUntil() : std::chrono::steady_clock::time_point{},
                         take, wait && !big && room_.Limits().minRate > 0);
  return refused_ == BodyRoom::Refusal::kNone;
}

bool BodyClaim::Take(std::size_t n) { return claim(n, true, false); }

bool BodyClaim::Fits(std::size_t n) { return claim(n, false, false); }

bool BodyClaim::TakeWaiting(std::size_t n) { return claim(n, true, true); }

bool BodyClaim::FitsWaiting(std::size_t n) { return claim(n, false, true); }

}  // namespace httpd
