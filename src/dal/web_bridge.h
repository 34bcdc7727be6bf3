// TEMPORARY BRIDGE, to be removed once korvane-server's main hands the web
// layer its storage handle (dal::Queues): the web layer's storage wrappers
// (apis/store) still post through the free functions below, which reach the
// queues of the Storage started last. Storage::Start registers itself here
// and its destructor withdraws; nothing outside the web layer may use them.
// Any thread but the storage threads.
#pragma once

#include <utility>

#include "dal/dal.h"

namespace dal {

// The queues of the Storage started last; a handle that refuses every post
// when there is none.
Queues WebQueues();
// Called by Storage only.
void RegisterWebQueues(const Queues& queues);
void UnregisterWebQueues(const Queues& queues);

template <typename F>
util::Error PostToBulk(F fn) {
  return WebQueues().PostToBulk(std::move(fn));
}
template <typename F>
auto PostAndWait(F fn) {
  return WebQueues().PostAndWait(std::move(fn));
}
template <typename F>
auto PostAndWaitAlert(F fn) {
  return WebQueues().PostAndWaitAlert(std::move(fn));
}

}  // namespace dal
