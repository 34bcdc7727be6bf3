#include "httpd/body_room.h"

namespace httpd {

BodyRoom::Refusal BodyRoom::check(const std::string& client, std::size_t n, bool large, std::size_t* held) {
  const std::size_t max = large && bounds_.largeMax > 0 ? bounds_.largeMax : bounds_.max;
  if (max > 0 && (held_ > max || n > max - held_)) {
    *held = held_;
    return Refusal::kServerFull;
  }
  const std::size_t perClient = large && bounds_.largePerClient > 0 ? bounds_.largePerClient : bounds_.perClient;
  if (perClient > 0) {
    auto it = byClient_.find(client);
    const std::size_t mine = it == byClient_.end() ? 0 : it->second;
    if (mine > perClient || n > perClient - mine) {
      *held = mine;
      return Refusal::kClientFull;
    }
  }
  return Refusal::kNone;
}

BodyRoom::Refusal BodyRoom::Take(const std::string& client, std::size_t n, bool large, std::size_t* held) {
  return TakeBy(client, n, large, held, {});
}

BodyRoom::Refusal BodyRoom::Fits(const std::string& client, std::size_t n, bool large, std::size_t* held) {
  return FitsBy(client, n, large, held, {});
}

BodyRoom::Refusal BodyRoom::TakeBy(const std::string& client, std::size_t n, bool large, std::size_t* held,
                                   std::chrono::steady_clock::time_point deadline) {
  return waitFor(client, n, large, held, deadline, true);
}

BodyRoom::Refusal BodyRoom::FitsBy(const std::string& client, std::size_t n, bool large, std::size_t* held,
                                   std::chrono::steady_clock::time_point deadline) {
  return waitFor(client, n, large, held, deadline, false);
}

BodyRoom::Refusal BodyRoom::waitFor(const std::string& client, std::size_t n, bool large, std::size_t* held,
                                    std::chrono::steady_clock::time_point deadline, bool take) {
  std::unique_lock lock(mu_);
  Refusal r = check(client, n, large, held);
  while (r != Refusal::kNone && std::chrono::steady_clock::now() < deadline) {
    roomFreed_.wait_until(lock, deadline);
    r = check(client, n, large, held);
  }
  if (r != Refusal::kNone || !take || n == 0) return r;
  held_ += n;
  byClient_[client] += n;
  return r;
}

void BodyRoom::Give(const std::string& client, std::size_t n) {
  {
    std::lock_guard lock(mu_);
    held_ -= n;
    auto it = byClient_.find(client);
    if (it != byClient_.end() && (it->second -= n) == 0) byClient_.erase(it);
  }
  roomFreed_.notify_all();
}

bool BodyClaim::large(std::size_t n) const {
  const std::size_t limit = room_.Limits().large;
  return limit > 0 && bytes_ + n > limit;
}

bool BodyClaim::MayWait(std::size_t n) const {
  return refused_ != BodyRoom::Refusal::kNone && room_.Limits().smallWait.count() > 0 && !large(n) &&
         (!waitUntil_ || std::chrono::steady_clock::now() < *waitUntil_);
}

std::chrono::steady_clock::time_point BodyClaim::waitUntil() {
  if (!waitUntil_) waitUntil_ = std::chrono::steady_clock::now() + room_.Limits().smallWait;
  return *waitUntil_;
}

bool BodyClaim::Take(std::size_t n) {
  wanted_ = bytes_ + n;
  refused_ = room_.Take(client_, n, large(n), &heldByBound_);
  if (refused_ != BodyRoom::Refusal::kNone) return false;
  bytes_ += n;
  return true;
}

bool BodyClaim::Fits(std::size_t n) {
  wanted_ = bytes_ + n;
  refused_ = room_.Fits(client_, n, large(n), &heldByBound_);
  return refused_ == BodyRoom::Refusal::kNone;
}

bool BodyClaim::TakeWaiting(std::size_t n) {
  wanted_ = bytes_ + n;
  refused_ = room_.TakeBy(client_, n, large(n), &heldByBound_, waitUntil());
  if (refused_ != BodyRoom::Refusal::kNone) return false;
  bytes_ += n;
  return true;
}

bool BodyClaim::FitsWaiting(std::size_t n) {
  wanted_ = bytes_ + n;
  refused_ = room_.FitsBy(client_, n, large(n), &heldByBound_, waitUntil());
  return refused_ == BodyRoom::Refusal::kNone;
}

}  // namespace httpd
