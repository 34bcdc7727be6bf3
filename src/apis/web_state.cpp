#include "apis/web_state.h"

namespace apis {

void WaitGroup::Add(int delta) {
  std::lock_guard lock(mu_);
  count_ += delta;
  if (count_ <= 0) zero_.notify_all();
}

bool WaitGroup::WaitTimeout(std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  return zero_.wait_for(lock, limit, [&] { return count_ <= 0; });
}

WebState& Web() {
  static WebState* state = new WebState();  // read by connection threads until the process ends
  return *state;
}

Handler OurHandler(const Router* router) {
  return [router](ResponseWriter& w, Request& r) {
    WebState& web = Web();
    if (web.shuttingDown.load() == 1) {
      HttpError(w, "503 shutting down", 503);
      return;
    }
    web.inFlight.Add(1);
    struct done {
      WebState& web;
      ~done() { web.inFlight.Add(-1); }
    } guard{web};
    router->Serve(w, r);
  };
}

}  // namespace apis
