#include "httpd/body_room.h"

namespace httpd {

BodyRoom::Refusal BodyRoom::check(const std::string& client, std::size_t n, std::size_t* held) {
  if (max_ > 0 && (held_ > max_ || n > max_ - held_)) {
    *held = held_;
    return Refusal::kServerFull;
  }
  if (perClient_ > 0) {
    auto it = byClient_.find(client);
    const std::size_t mine = it == byClient_.end() ? 0 : it->second;
    if (mine > perClient_ || n > perClient_ - mine) {
      *held = mine;
      return Refusal::kClientFull;
    }
  }
  return Refusal::kNone;
}

BodyRoom::Refusal BodyRoom::Take(const std::string& client, std::size_t n, std::size_t* held) {
  std::lock_guard lock(mu_);
  const Refusal r = check(client, n, held);
  if (r != Refusal::kNone || n == 0) return r;
  held_ += n;
  byClient_[client] += n;
  return r;
}

BodyRoom::Refusal BodyRoom::Fits(const std::string& client, std::size_t n, std::size_t* held) {
  std::lock_guard lock(mu_);
  return check(client, n, held);
}

void BodyRoom::Give(const std::string& client, std::size_t n) {
  std::lock_guard lock(mu_);
  held_ -= n;
  auto it = byClient_.find(client);
  if (it != byClient_.end() && (it->second -= n) == 0) byClient_.erase(it);
}

bool BodyClaim::Take(std::size_t n) {
  wanted_ = bytes_ + n;
  refused_ = room_.Take(client_, n, &heldByBound_);
  if (refused_ != BodyRoom::Refusal::kNone) return false;
  bytes_ += n;
  return true;
}

bool BodyClaim::Fits(std::size_t n) {
  wanted_ = bytes_ + n;
  refused_ = room_.Fits(client_, n, &heldByBound_);
  return refused_ == BodyRoom::Refusal::kNone;
}

}  // namespace httpd
