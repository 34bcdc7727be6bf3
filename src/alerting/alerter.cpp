// The alerter thread: one run every 60 seconds, never overlapping, stopped
// through a hand-off queue so that a run in progress finishes first.
#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "alerting/alerting.h"
#include "util/log.h"
#include "util/queue.h"

namespace alerting {
namespace {

constexpr auto kRunInterval = std::chrono::seconds(60);

std::atomic<bool> g_debug{false};
std::unique_ptr<util::BoundedQueue<int>> g_stop;
std::unique_ptr<util::BoundedQueue<int>> g_done;
std::thread g_thread;

void run() {}

void alerterLoop() {
  auto next = std::chrono::steady_clock::now() + kRunInterval;
  for (;;) {
    int v = 0;
    util::RecvStatus st = g_stop->ReceiveUntil(next, &v);
    if (st != util::RecvStatus::kTimeout) break;
    run();
    // A run that overran counts as one missed tick, never a burst of catch-up runs.
    next += kRunInterval;
    auto now = std::chrono::steady_clock::now();
    if (next < now) next = now;
  }
  g_done->Send(1);
}

}  // namespace

util::Error Start(bool debug, models::MailConfigStatic mail) {
  g_debug = debug;
  g_stop = std::make_unique<util::BoundedQueue<int>>(0);
  g_done = std::make_unique<util::BoundedQueue<int>>(1);
  g_thread = std::thread(alerterLoop);
  util::Logf("alerter: started, will check for alerts every 1m0s");
  return {};
}

void Stop() {
  util::Logf("alerter: stop requested");
  g_stop->Send(1);
  g_done->Receive();
  if (g_thread.joinable()) g_thread.join();
  g_stop->Close();
  g_done->Close();
  util::Logf("alerter: stopped successfully");
}

}  // namespace alerting
