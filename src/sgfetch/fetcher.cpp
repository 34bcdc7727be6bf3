// The fetcher thread: waits for on-demand requests (a hand-off queue of
// source-group names, the empty name being the stop sentinel) and for its
// periodic timer.
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "sgfetch/sgfetch.h"
#include "util/duration.h"
#include "util/log.h"
#include "util/queue.h"

namespace sgfetch {
namespace {

constexpr auto kFetchInterval = std::chrono::minutes(10);
constexpr auto kFirstFetch = std::chrono::minutes(1);

std::atomic<bool> g_debug{false};
std::unique_ptr<util::BoundedQueue<std::string>> g_requests;
std::unique_ptr<util::BoundedQueue<int>> g_done;
std::thread g_thread;

void fetcherLoop() {
  auto next = std::chrono::steady_clock::now() + kFirstFetch;
  for (;;) {
    std::string name;
    util::RecvStatus st = g_requests->ReceiveUntil(next, &name);
    if (st == util::RecvStatus::kClosed) break;
    if (st == util::RecvStatus::kItem && name.empty()) break;
    if (st == util::RecvStatus::kTimeout) {
      next += kFetchInterval;
      auto now = std::chrono::steady_clock::now();
      if (next < now) next = now;
    }
  }
  g_done->Send(1);
}

}  // namespace

util::Error Start(bool debug) {
  g_debug = debug;
  g_requests = std::make_unique<util::BoundedQueue<std::string>>(0);
  g_done = std::make_unique<util::BoundedQueue<int>>(1);
  g_thread = std::thread(fetcherLoop);
  util::Logf("sgfetcher: started, will fetch every {} after {}", util::FormatDuration(kFetchInterval),
             util::FormatDuration(kFirstFetch));
  return {};
}

void Stop() {
  g_requests->Send("");
  util::Logf("sgfetcher: stop requested");
  g_done->Receive();
  if (g_thread.joinable()) g_thread.join();
  util::Logf("sgfetcher: stopped successfully");
  g_done->Close();
  g_requests->Close();
}

}  // namespace sgfetch
