// The temporary bridge of web_bridge.h.
#include "dal/web_bridge.h"

#include <mutex>

namespace dal {
namespace {

// Process-wide only until the web layer is given its handle (see
// web_bridge.h). Never destroyed, so that a request thread posting while the
// process ends finds it.
struct webSlot {
  std::mutex mu;
  Queues queues;  // guarded by mu
};
webSlot& Slot() {
  static auto* s = new webSlot;
  return *s;
}

}  // namespace

Queues WebQueues() {
  webSlot& s = Slot();
  std::lock_guard lock(s.mu);
  return s.queues;
}

void RegisterWebQueues(const Queues& queues) {
  webSlot& s = Slot();
  std::lock_guard lock(s.mu);
  s.queues = queues;
}

void UnregisterWebQueues(const Queues& queues) {
  webSlot& s = Slot();
  std::lock_guard lock(s.mu);
  if (s.queues == queues) s.queues = Queues();
}

}  // namespace dal
