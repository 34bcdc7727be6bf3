#include "util/periodic.h"

#include <exception>
#include <utility>

#include "util/log.h"

namespace util {

Periodic::Periodic(std::string name, Schedule schedule, std::function<void()> run, std::shared_ptr<Clock> clock)
    : name_(std::move(name)), schedule_(schedule), run_(std::move(run)), clock_(std::move(clock)) {}

Periodic::~Periodic() { Stop(); }

void Periodic::Start() {
  {
    std::lock_guard lock(mu_);
    if (running_) return;
    running_ = true;
    stopping_ = false;
    wake_ = std::stop_source();
  }
  thread_ = std::thread([this] { loop(); });
}

void Periodic::Stop() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    wake_.request_stop();
    taken_cv_.notify_all();
  }
  if (thread_.joinable()) thread_.join();
  std::deque<std::function<void()>> dropped;
  {
    std::lock_guard lock(mu_);
    running_ = false;
    dropped.swap(tasks_);  // submitted during the stop, never taken
  }
}

bool Periodic::Submit(std::function<void()> task) {
  std::unique_lock lock(mu_);
  if (!running_ || stopping_) return false;
  tasks_.push_back(std::move(task));
  const std::uint64_t ticket = ++submitted_;
  wake_.request_stop();
  taken_cv_.wait(lock, [&] { return taken_ >= ticket || stopping_; });
  return taken_ >= ticket;
}

std::uint64_t Periodic::Runs() const {
  std::lock_guard lock(mu_);
  return runs_;
}

void Periodic::loop() {
  const Duration period = schedule_.period;
  Clock::TimePoint next = clock_->Now() + schedule_.firstDelay;
  bool first = true;
  std::unique_lock lock(mu_);
  while (waitForTick(lock, next)) {
    lock.unlock();
    runGuarded(run_, "run");
    const Clock::TimePoint now = clock_->Now();
    lock.lock();
    ++runs_;
    if (first && schedule_.anchor == Schedule::Anchor::kFirstRunEnd) {
      next = now + period;
    } else {
      next += period;
      // Ticks that passed during the run count as one missed tick, due at
      // once: the last of them; the ones before it are dropped.
      if (next <= now) next += (now - next) / period * period;
    }
    first = false;
  }
}

bool Periodic::waitForTick(std::unique_lock<std::mutex>& lock, Clock::TimePoint deadline) {
  for (;;) {
    if (stopping_) return false;
    if (!tasks_.empty()) {
      std::function<void()> task = std::move(tasks_.front());
      tasks_.pop_front();
      ++taken_;
      taken_cv_.notify_all();
      lock.unlock();
      runGuarded(task, "task");
      lock.lock();
      continue;
    }
    if (clock_->Now() >= deadline) return true;
    // Submit and Stop trigger wake_; it is replaced once it has fired, under
    // mu_, so that no wake-up is lost between this check and the sleep.
    std::stop_token token = wake_.get_token();
    lock.unlock();
    clock_->SleepUntil(deadline, token);
    lock.lock();
    if (wake_.stop_requested() && !stopping_) wake_ = std::stop_source();
  }
}

void Periodic::runGuarded(const std::function<void()>& fn, const char* what) {
  try {
    fn();
  } catch (const std::exception& e) {
    Logf("{}: periodic {} threw: {}", name_, what, e.what());
  } catch (...) {
    Logf("{}: periodic {} threw", name_, what);
  }
}

}  // namespace util
