// The tracker of one HTTP server's open connections, so that a stop can close
// every one of them, idle or busy, and a request that is not read in time is
// cut off. One tracker thread owns the set; accept and connection threads
// reach it only through its request queue (100 requests; senders wait while
// it is full). CloseClients (main thread) closes them all, waits for the
// tracker's answer and ends the tracker; requests that arrive after the end
// are refused at once and never block. With a scan period, the tracker shuts
// down every connection whose deadline (set by its own connection thread)
// has passed, and every connection that has been sending a request header
// for longer than the header time (shorter while the server is at its
// bound), checking once per period, and then runs its scan hook. MakeRoom
// (the accept thread) has the tracker shut down the connections that have
// waited longest, idle or sending a header, and waits for the count.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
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
  using TimePoint = std::chrono::steady_clock::time_point;

  explicit TrackedConn(int fd) : fd_(fd) {}
  // Wakes the connection's reads and writes; its thread then ends the connection.
  void Shutdown();
  // Marks the descriptor closed; called by the connection thread just before closing it.
  void MarkClosed();

  // The moment by which the request being read must be complete; the
  // connection thread sets it and clears it (no deadline) when it has read one.
  void SetDeadline(TimePoint t);
  void ClearDeadline();
  // The connection waits for the first byte of a request since since
  // (MarkIdle), has been receiving a request header since since
  // (MarkHeader), or reads a body or serves a request (MarkBusy). MarkBusy
  // is false when the connection was closed to make room before it got
  // there: its thread ends it.
  void MarkIdle(TimePoint since);
  void MarkHeader(TimePoint since);
  [[nodiscard]] bool MarkBusy();
  // When it became idle or began its header; the epoch while busy.
  TimePoint WaitingSince();
  // Shuts the connection down when it is idle with nothing yet to read, or
  // in the middle of a header; true when it did (it then counts as closed
  // to make room).
  bool ShutdownToMakeRoom();
  bool ClosedToMakeRoom() const { return closedForRoom_.load(); }

  // Shuts the connection down when its deadline has passed at now, or when
  // it began its header before headerStart (the epoch: no header time).
  void ShutdownIfOverdue(TimePoint now, TimePoint headerStart);

 private:
  enum class Phase { kBusy, kIdle, kHeader };
  std::mutex mu_;
  // Guarded by mu_: the descriptor (-1 once closed), the deadline (none:
  // the epoch), the phase and when it began (busy: the epoch).
  int fd_;
  TimePoint deadline_{};
  Phase phase_ = Phase::kBusy;
  TimePoint since_{};
  std::atomic<bool> closedForRoom_{false};
};

// The time a request header has to arrive whole, from its first byte: the
// shorter one while the tracker holds bound connections or more, or has been
// asked to make room within the last atBound. Zero: no header time.
struct HeaderTimes {
  std::chrono::milliseconds normal{0};
  std::chrono::milliseconds atBound{0};
  std::size_t bound = 0;
};

class ConnList {
 public:
  // scanEvery zero: deadlines and header times are never checked. onScan
  // runs on the tracker thread after each scan.
  explicit ConnList(std::chrono::milliseconds scanEvery = std::chrono::milliseconds(0),
                    std::function<void()> onScan = {}, HeaderTimes headerTimes = {});
  ~ConnList();
  ConnList(const ConnList&) = delete;
  ConnList& operator=(const ConnList&) = delete;

  // False when the tracker has ended: the caller must end the connection itself.
  bool Add(std::shared_ptr<TrackedConn> c);
  void Remove(std::shared_ptr<TrackedConn> c);
  // Shuts down up to n of the connections idle or sending a header longest
  // (oldest first) and returns how many it shut down; 0 once the tracker has
  // ended. Called by one thread at a time (the accept thread).
  std::size_t MakeRoom(std::size_t n);
  // Closes every open connection and ends the tracker; returns after it has
  // done so and its thread is joined.
  void CloseClients();
  // Ends the tracker without closing any connection (failed start) and joins
  // its thread.
  void Close();

 private:
  struct connListReq {
    int action = 0;  // 0 add, 1 remove, 2 close all, 3 make room
    std::shared_ptr<TrackedConn> conn;
    std::size_t count = 0;  // make room: connections wanted
  };
  void run();
  // Joins the tracker thread once it has ended (never from the thread itself).
  void join();

  const std::chrono::milliseconds scanEvery_;
  const std::function<void()> onScan_;
  const HeaderTimes headerTimes_;
  util::BoundedQueue<connListReq> reqChan_{100};
  util::BoundedQueue<int> waitChan_{1};
  util::BoundedQueue<std::size_t> roomChan_{1};  // the answers to make room
  std::thread thread_;
};

}  // namespace httpd
