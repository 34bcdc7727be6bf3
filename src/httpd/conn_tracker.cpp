#include "httpd/conn_tracker.h"

#include <sys/socket.h>

#include <optional>
#include <set>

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

ConnList::ConnList(std::chrono::milliseconds scanEvery) : scanEvery_(scanEvery), thread_([this] { run(); }) {}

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
        }
        waitChan_.Send(1);
        return;
      default:
        break;
    }
  }
}

bool ConnList::Add(std::shared_ptr<TrackedConn> c) { return reqChan_.Send({0, std::move(c)}); }

void ConnList::Remove(std::shared_ptr<TrackedConn> c) { reqChan_.Send({1, std::move(c)}); }

void ConnList::CloseClients() {
  if (reqChan_.Send({2, nullptr})) waitChan_.Receive();
  join();
}

void ConnList::Close() {
  reqChan_.Close();
  waitChan_.Close();
  join();
}

}  // namespace httpd
