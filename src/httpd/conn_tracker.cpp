#include "httpd/conn_tracker.h"

#include <sys/socket.h>

#include <algorithm>
#include <optional>
#include <set>
#include <utility>
#include <vector>

namespace httpd {

void TrackedConn::Shutdown() {
  std::lock_guard lock(mu_);
  if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
}

void TrackedConn::MarkClosed() {
  std::lock_guard lock(mu_);
  fd_ = -1;
}

void TrackedConn::SetDeadline(TimePoint t) {
  std::lock_guard lock(mu_);
  deadline_ = t;
}

void TrackedConn::ClearDeadline() {
  std::lock_guard lock(mu_);
  deadline_ = TimePoint{};
}

void TrackedConn::ShutdownIfOverdue(TimePoint now, TimePoint headerStart) {
  std::lock_guard lock(mu_);
  if (fd_ < 0) return;
  const bool overdue = deadline_ != TimePoint{} && deadline_ < now;
  const bool slowHeader = phase_ == Phase::kHeader && since_ < headerStart;
  if (overdue || slowHeader) ::shutdown(fd_, SHUT_RDWR);
}

void TrackedConn::MarkIdle(TimePoint since) {
  std::lock_guard lock(mu_);
  phase_ = Phase::kIdle;
  since_ = since;
}

void TrackedConn::MarkHeader(TimePoint since) {
  std::lock_guard lock(mu_);
  phase_ = Phase::kHeader;
  since_ = since;
}

bool TrackedConn::MarkBusy() {
  std::lock_guard lock(mu_);
  phase_ = Phase::kBusy;
  since_ = TimePoint{};
  return !closedForRoom_.load();
}

TrackedConn::TimePoint TrackedConn::WaitingSince() {
  std::lock_guard lock(mu_);
  return since_;
}

bool TrackedConn::ShutdownToMakeRoom() {
  std::lock_guard lock(mu_);
  if (fd_ < 0 || phase_ == Phase::kBusy || closedForRoom_.load()) return false;
  if (phase_ == Phase::kIdle) {
    // Bytes already waiting are a request its thread is about to read.
    char c;
    if (::recv(fd_, &c, 1, MSG_PEEK | MSG_DONTWAIT) > 0) return false;
  }
  ::shutdown(fd_, SHUT_RDWR);
  closedForRoom_.store(true);
  return true;
}

ConnList::ConnList(std::chrono::milliseconds scanEvery, std::function<void()> onScan, HeaderTimes headerTimes)
    : scanEvery_(scanEvery), onScan_(std::move(onScan)), headerTimes_(headerTimes), thread_([this] { run(); }) {}

ConnList::~ConnList() { Close(); }

void ConnList::join() {
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

void ConnList::run() {
  using clock = std::chrono::steady_clock;
  std::set<std::shared_ptr<TrackedConn>> open;
  clock::time_point nextScan = clock::now() + scanEvery_;
  clock::time_point lastMakeRoom{};  // the epoch: never asked
  for (;;) {
    connListReq req;
    util::RecvStatus got;
    if (scanEvery_.count() == 0) {
      std::optional<connListReq> r = reqChan_.Receive();
      got = r ? util::RecvStatus::kItem : util::RecvStatus::kClosed;
      if (r) req = std::move(*r);
    } else {
      got = reqChan_.ReceiveUntil(nextScan, &req);
    }
    if (got == util::RecvStatus::kClosed) return;
    if (scanEvery_.count() != 0 && clock::now() >= nextScan) {
      const clock::time_point now = clock::now();
      // At the bound a header gets the shorter time: slow senders then
      // give their room up sooner to the clients waiting for it.
      const bool atBound = (headerTimes_.bound > 0 && open.size() >= headerTimes_.bound) ||
                           (lastMakeRoom != clock::time_point{} && now - lastMakeRoom < headerTimes_.atBound);
      const std::chrono::milliseconds headerTime =
          atBound && headerTimes_.atBound.count() > 0 ? headerTimes_.atBound : headerTimes_.normal;
      const clock::time_point headerStart = headerTime.count() > 0 ? now - headerTime : clock::time_point{};
      for (const auto& c : open) c->ShutdownIfOverdue(now, headerStart);
      if (onScan_) onScan_();
      nextScan = now + scanEvery_;
    }
    if (got == util::RecvStatus::kTimeout) continue;
    switch (req.action) {
      case 0:
        open.insert(req.conn);
        break;
      case 1:
        open.erase(req.conn);
        break;
      case 2:
        for (const auto& c : open) c->Shutdown();
        open.clear();
        reqChan_.Close();  // later adds and removes are refused at once
        // Adds queued behind this request were accepted (their senders count
        // them registered): shut them down too.
        while (std::optional<connListReq> late = reqChan_.TryReceive()) {
          if (late->action == 0) late->conn->Shutdown();
          if (late->action == 3) roomChan_.Send(0);
        }
        waitChan_.Send(1);
        return;
      case 3: {
        lastMakeRoom = clock::now();
        // Idle connections and those still sending their header, the
        // longest waiting first; a connection reading a body or being
        // served is never closed to make room.
        std::vector<std::pair<TrackedConn::TimePoint, TrackedConn*>> waiting;
        for (const auto& c : open) {
          const TrackedConn::TimePoint since = c->WaitingSince();
          if (since != TrackedConn::TimePoint{}) waiting.emplace_back(since, c.get());
        }
        const std::size_t want = std::min(req.count, waiting.size());
        std::size_t closed = 0;
        for (std::size_t from = 0; closed < want && from < waiting.size();) {
          // Only the oldest few are needed: sort those, not the whole set.
          const std::size_t upto = std::min(waiting.size(), from + 2 * want);
          std::partial_sort(waiting.begin() + static_cast<std::ptrdiff_t>(from),
                            waiting.begin() + static_cast<std::ptrdiff_t>(upto), waiting.end(),
                            [](const auto& a, const auto& b) { return a.first < b.first; });
          for (; from < upto && closed < want; ++from) {
            if (waiting[from].second->ShutdownToMakeRoom()) ++closed;
          }
        }
        roomChan_.Send(closed);
        break;
      }
      default:
        break;
    }
  }
}

bool ConnList::Add(std::shared_ptr<TrackedConn> c) { return reqChan_.Send({0, std::move(c)}); }

void ConnList::Remove(std::shared_ptr<TrackedConn> c) { reqChan_.Send({1, std::move(c)}); }

std::size_t ConnList::MakeRoom(std::size_t n) {
  if (!reqChan_.Send({3, nullptr, n})) return 0;
  std::optional<std::size_t> closed = roomChan_.Receive();
  return closed ? *closed : 0;
}

void ConnList::CloseClients() {
  if (reqChan_.Send({2, nullptr})) waitChan_.Receive();
  join();
}

void ConnList::Close() {
  reqChan_.Close();
  waitChan_.Close();
  roomChan_.Close();
  join();
}

}  // namespace httpd
