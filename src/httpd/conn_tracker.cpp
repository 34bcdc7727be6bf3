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

void TrackedConn::ShutdownIfOverdue(TimePoint now) {
  std::lock_guard lock(mu_);
  if (fd_ >= 0 && deadline_ != TimePoint{} && deadline_ < now) ::shutdown(fd_, SHUT_RDWR);
}

void TrackedConn::MarkIdle(TimePoint since) {
  std::lock_guard lock(mu_);
  idleSince_ = since;
}

void TrackedConn::MarkBusy() {
  std::lock_guard lock(mu_);
  idleSince_ = TimePoint{};
}

TrackedConn::TimePoint TrackedConn::IdleSince() {
  std::lock_guard lock(mu_);
  return idleSince_;
}

bool TrackedConn::ShutdownIfIdle() {
  std::lock_guard lock(mu_);
  if (fd_ < 0 || idleSince_ == TimePoint{} || closedIdle_.load()) return false;
  // Bytes already waiting are a request its thread is about to read.
  char c;
  if (::recv(fd_, &c, 1, MSG_PEEK | MSG_DONTWAIT) > 0) return false;
  ::shutdown(fd_, SHUT_RDWR);
  closedIdle_.store(true);
  return true;
}

ConnList::ConnList(std::chrono::milliseconds scanEvery, std::function<void()> onScan)
    : scanEvery_(scanEvery), onScan_(std::move(onScan)), thread_([this] { run(); }) {}

ConnList::~ConnList() { Close(); }

void ConnList::join() {
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

void ConnList::run() {
  using clock = std::chrono::steady_clock;
  std::set<std::shared_ptr<TrackedConn>> open;
  clock::time_point nextScan = clock::now() + scanEvery_;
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
      for (const auto& c : open) c->ShutdownIfOverdue(now);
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
        std::vector<std::pair<TrackedConn::TimePoint, TrackedConn*>> idle;
        for (const auto& c : open) {
          const TrackedConn::TimePoint since = c->IdleSince();
          if (since != TrackedConn::TimePoint{}) idle.emplace_back(since, c.get());
        }
        std::sort(idle.begin(), idle.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
        std::size_t closed = 0;
        for (const auto& [since, c] : idle) {
          if (closed == req.count) break;
          if (c->ShutdownIfIdle()) ++closed;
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
