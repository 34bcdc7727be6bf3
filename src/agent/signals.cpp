/*
 * Blocks the catchable signals and takes them synchronously. caughtSignals builds the one set used
 * both for blocking and for waiting, so every blocked signal can be waited for. WaitUntil loops
 * over sigtimedwait until a signal arrives or the deadline passes.
 */
#include "agent/signals.h"

#include <pthread.h>
#include <signal.h>

#include <cerrno>

namespace agent {
namespace {

sigset_t caughtSignals() {
  sigset_t set;
  sigfillset(&set);
  // SIGKILL and SIGSTOP cannot be blocked, so they are left out of the set.
  for (int s : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGSYS, SIGKILL, SIGSTOP}) sigdelset(&set, s);
  return set;
}

}  // namespace

void BlockAllSignals() {
  sigset_t set = caughtSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

bool IsStopSignal(int sig) { return sig == SIGTERM || sig == SIGINT; }

int BlockedSignalWaiter::WaitUntil(std::chrono::steady_clock::time_point deadline) {
  sigset_t set = caughtSignals();
  for (;;) {
    auto left = deadline - std::chrono::steady_clock::now();
    // A deadline already passed still polls once with a zero timeout, so a signal that is waiting
    // is not lost.
    if (left <= std::chrono::steady_clock::duration::zero()) {
      // Still take a signal that is already pending.
      timespec zero{0, 0};
      int sig = sigtimedwait(&set, nullptr, &zero);
      return sig > 0 ? sig : 0;
    }
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
    timespec ts{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
    int sig = sigtimedwait(&set, nullptr, &ts);
    if (sig > 0) return sig;
    // EAGAIN is sigtimedwait's timeout; any other failure loops and recomputes the time left.
    if (errno == EAGAIN) return 0;
    // EINTR: try again towards the same deadline.
  }
}

}  // namespace agent
