// Counts requests in progress so that a stop can wait for them with a time
// limit. Add is called by connection threads, WaitTimeout by the thread that
// stops the servers.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace httpd {

class WaitGroup {
 public:
  void Add(int delta);
  // True when the count reached zero within limit.
  bool WaitTimeout(std::chrono::milliseconds limit);

 private:
  std::mutex mu_;
  long count_ = 0;  // guarded by mu_
  std::condition_variable zero_;
};

}  // namespace httpd
