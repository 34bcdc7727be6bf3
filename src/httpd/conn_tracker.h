// The tracker of one HTTP server's open connections, so that a stop can close
// every one of them, idle or busy. One tracker thread owns the set; accept and
// connection threads reach it only through its request queue (100 requests;
// senders wait while it is full). CloseClients (main thread) closes them all,
// waits for the tracker's answer and ends the tracker; requests that arrive
// after the end are refused at once and never block.
#pragma once

#include <memory>
#include <mutex>
#include <thread>

#include "util/queue.h"

namespace httpd {

// One accepted TCP connection as the tracker sees it. The connection thread
// closes the descriptor; the tracker may only shut it down, under the same
// mutex, so it never touches a descriptor number that was reused.
class TrackedConn {
 public:
  explicit TrackedConn(int fd) : fd_(fd) {}
  // Wakes the connection's reads and writes; its thread then ends the connection.
  void Shutdown();
  // Marks the descriptor closed; called by the connection thread just before closing it.
  void MarkClosed();

 private:
  std::mutex mu_;
  int fd_;  // guarded by mu_; -1 once closed
};

class ConnList {
 public:
  ConnList();
  ~ConnList();
  ConnList(const ConnList&) = delete;
  ConnList& operator=(const ConnList&) = delete;

  // False when the tracker has ended: the caller must end the connection itself.
  bool Add(std::shared_ptr<TrackedConn> c);
  void Remove(std::shared_ptr<TrackedConn> c);
  // Closes every open connection and ends the tracker; returns after it has done so.
  void CloseClients();
  // Ends the tracker without closing any connection (failed start).
  void Close();

 private:
  struct connListReq {
    int action = 0;  // 0 add, 1 remove, 2 close all
    std::shared_ptr<TrackedConn> conn;
  };
  void run();

  util::BoundedQueue<connListReq> reqChan_{100};
  util::BoundedQueue<int> waitChan_{1};
  std::thread thread_;
};

}  // namespace httpd
