// Signal handling of korvane-agent: every catchable signal is blocked in the
// main thread before any thread or library starts (threads inherit the
// mask), and the main loop takes them synchronously with SignalWaiter.
// BlockAllSignals: main thread at start-up, before any thread exists.
// SignalWaiter: main thread only.
#pragma once

#include <chrono>

namespace agent {

// Blocks every signal a process can catch, except the synchronous fault
// signals (SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGSYS). Linux keeps a
// blocked signal pending even when its disposition is "ignore", so a signal
// the starter ignored (SIGINT of a shell's background job) is taken as well.
void BlockAllSignals();

// A child started by the agent gets an empty mask (see host_info.cpp).
class SignalWaiter {
 public:
  virtual ~SignalWaiter() = default;
  // The next signal taken before deadline, or 0 when the deadline passed.
  virtual int WaitUntil(std::chrono::steady_clock::time_point deadline) = 0;
};

// Takes the blocked signals with sigtimedwait.
class BlockedSignalWaiter : public SignalWaiter {
 public:
  int WaitUntil(std::chrono::steady_clock::time_point deadline) override;
};

bool IsStopSignal(int sig);

}  // namespace agent
