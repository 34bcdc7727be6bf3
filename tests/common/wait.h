// Waiting in tests: every wait polls its condition until a deadline, never
// sleeps a fixed time in the hope that something has happened by then. The
// deadline bounds a failure, it is no timing assertion: a loaded machine
// (the whole suite at twice the cores, sanitizers) may take many times what
// a quiet one does, so the default is a minute where a second is typical.
// Timing figures belong in the benchmarks (bench/). Any thread.
#pragma once

#include <algorithm>
#include <chrono>
#include <thread>

namespace korvane_test {

// The deadline of a wait for something that normally takes well under a second.
inline constexpr std::chrono::seconds kPatience{60};

// Polls done() (first at once, then every few milliseconds, backing off to
// 50 ms) until it holds or limit has passed; done()'s last answer.
template <class Pred>
bool WaitUntil(Pred&& done, std::chrono::milliseconds limit = kPatience) {
  const auto end = std::chrono::steady_clock::now() + limit;
  std::chrono::milliseconds pause{1};
  for (;;) {
    if (done()) return true;
    if (std::chrono::steady_clock::now() >= end) return done();
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, std::chrono::milliseconds(50));
  }
}

}  // namespace korvane_test
