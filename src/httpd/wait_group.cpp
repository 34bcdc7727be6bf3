/*
 * Keeps a counter under one mutex; Add wakes every waiter whenever the count falls to zero or
 * below.
 */
#include "httpd/wait_group.h"

namespace httpd {

void WaitGroup::Add(int delta) {
  std::lock_guard lock(mu_);
  count_ += delta;
  if (count_ <= 0) zero_.notify_all();
}

bool WaitGroup::WaitTimeout(std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  return zero_.wait_for(lock, limit, [&] { return count_ <= 0; });
}

}  // namespace httpd
