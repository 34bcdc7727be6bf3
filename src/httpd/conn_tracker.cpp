#include "httpd/conn_tracker.h"

#include <sys/socket.h>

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

ConnList::ConnList() : thread_([this] { run(); }) {}

ConnList::~ConnList() {
  Close();
  if (thread_.joinable()) thread_.join();
}

void ConnList::run() {
  std::set<std::shared_ptr<TrackedConn>> open;
  for (;;) {
    std::optional<connListReq> req = reqChan_.Receive();
    if (!req) return;
    switch (req->action) {
      case 0:
        open.insert(req->conn);
        break;
      case 1:
        open.erase(req->conn);
        break;
      case 2:
        for (const auto& c : open) c->Shutdown();
        open.clear();
        reqChan_.Close();  // later adds and removes are refused at once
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
  if (!reqChan_.Send({2, nullptr})) return;
  waitChan_.Receive();
}

void ConnList::Close() {
  reqChan_.Close();
  waitChan_.Close();
}

}  // namespace httpd
