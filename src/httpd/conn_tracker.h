// The tracker of one HTTP server's open connections, so that a stop can close
// every one of them, idle or busy, and a client that keeps the server waiting
// is cut off. One tracker thread owns the set; accept and connection threads
// reach it only through its request queue (100 requests; senders wait while
// it is full). CloseClients (main thread) closes them all, waits for the
// tracker's answer and ends the tracker; requests that arrive after the end
// are refused at once and never block. With a scan period, the tracker cuts
// off, checking once per period, every connection whose deadline (set by its
// own connection thread) has passed, every connection that has been sending a
// request header for longer than the header time, and every connection whose
// request body has had no byte for longer than the body time (both shorter
// while the server is at its bound), and then runs its scan hook. MakeRoom
// (the accept thread) has the tracker close the connections that have waited
// longest, idle, sending a header or stalled in a body (of one client, or of
// any), and waits for their clients. A connection also keeps the pace of the
// body it is reading, so that the server's body room (body_room.h) can cut
// off the slowest body when another needs its room.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "util/queue.h"

namespace httpd {

// One accepted TCP connection as the tracker sees it. The connection thread
// closes the descriptor; the tracker may only shut it down, under the same
// mutex, so it never touches a descriptor number that was reused.
class TrackedConn {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  // client: the key its client counts under (ClientKey). rateWindow: the
  // time over which the pace of its bodies is measured (BodyRate); zero: it
  // is not.
  explicit TrackedConn(int fd, std::string client = {}, std::chrono::milliseconds rateWindow = {})
      : fd_(fd), client_(std::move(client)), rateWindow_(rateWindow) {}
  const std::string& Client() const { return client_; }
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
  // (MarkHeader), waits for the bytes of a request body, the last of which
  // arrived at since (MarkBody, BodyArrived), or the server works on its
  // request (MarkBusy: the admission, a wait for room, the handler). MarkBody
  // and MarkBusy are false when the connection was cut off before it got
  // there, BodyArrived (bytes more of the body at now) when it was cut off:
  // its thread ends it. MarkBody begins the measure of the body's pace.
  void MarkIdle(TimePoint since);
  void MarkHeader(TimePoint since);
  bool MarkBody(TimePoint since);
  bool BodyArrived(TimePoint now, std::size_t bytes = 0);
  bool MarkBusy();
  // When it became idle, began its header or last had a byte of its body;
  // the epoch while busy.
  TimePoint WaitingSince();
  // Cuts the connection off when it is idle with nothing yet to read, in
  // the middle of a header, or waiting for body bytes; true when it did (it
  // then counts as closed to make room).
  bool ShutdownToMakeRoom();
  bool ClosedToMakeRoom() const { return closedForRoom_.load(); }
  // The pace of the body the connection waits for, in bytes a second: what
  // arrived over the last rate window or two (the current window and the
  // whole one before it). None unless it waits for body bytes and has done
  // so for a rate window at least (a body that has just begun is not judged).
  std::optional<double> BodyRate(TimePoint now);
  // Cuts the connection off when it waits for body bytes, so that the room
  // its body holds comes free for another (BodyRoom); true when it did.
  bool CutSlowBody();
  bool SlowBodyCut() const { return slowBodyCut_.load(); }
  // Cut off in the middle of a request (its time ran out, or it was closed
  // to make room): only its reading side was shut, so that its thread can
  // still tell the client (408) where the reply fits in without waiting.
  bool Cut() const { return cut_.load(); }

  // Cuts the connection off when its deadline has passed at now, when it
  // began its header before headerStart, or when its body has had no byte
  // since bodyStart (the epoch: no such time).
  void ShutdownIfOverdue(TimePoint now, TimePoint headerStart, TimePoint bodyStart);

 private:
  enum class Phase { kBusy, kIdle, kHeader, kBody };
  // An idle connection is shut whole (no request, nothing to answer);
  // one in the middle of a request only for reading. Called under mu_.
  void cutLocked();
  // Moves the body's windows on to now. Called under mu_.
  void rollLocked(TimePoint now);

  std::mutex mu_;
  // Guarded by mu_: the descriptor (-1 once closed), the deadline (none:
  // the epoch), the phase and when it began (busy: the epoch).
  int fd_;
  TimePoint deadline_{};
  Phase phase_ = Phase::kBusy;
  TimePoint since_{};
  // Guarded by mu_: the body's pace; when it began (MarkBody), the start of
  // its current rate window, the bytes of that window and of the one before.
  TimePoint bodyBegan_{};
  TimePoint windowStart_{};
  std::uint64_t windowBytes_ = 0;
  std::uint64_t lastWindowBytes_ = 0;
  const std::string client_;
  const std::chrono::milliseconds rateWindow_;
  std::atomic<bool> closedForRoom_{false};
  std::atomic<bool> cut_{false};
  std::atomic<bool> slowBodyCut_{false};
};

// How long a connection may keep the server waiting: a request header from
// its first byte, a request body between two of its bytes. The shorter times
// hold while the tracker holds bound connections or more, or has been asked
// to make room within the last headerAtBound. Zero: no such time.
struct WaitTimes {
  std::chrono::milliseconds header{0};
  std::chrono::milliseconds headerAtBound{0};
  std::chrono::milliseconds body{0};
  std::chrono::milliseconds bodyAtBound{0};
  std::size_t bound = 0;
};

class ConnList {
 public:
  // scanEvery zero: deadlines and header times are never checked. onScan
  // runs on the tracker thread after each scan.
  explicit ConnList(std::chrono::milliseconds scanEvery = std::chrono::milliseconds(0),
                    std::function<void()> onScan = {}, WaitTimes waitTimes = {});
  ~ConnList();
  ConnList(const ConnList&) = delete;
  ConnList& operator=(const ConnList&) = delete;

  // False when the tracker has ended: the caller must end the connection itself.
  bool Add(std::shared_ptr<TrackedConn> c);
  void Remove(std::shared_ptr<TrackedConn> c);
  // Cuts off up to n of the connections that have waited longest (idle,
  // sending a header or stalled in a body; oldest first), of the client
  // given or, when it is empty, of any, and returns the clients of those it
  // cut off; none once the tracker has ended. Called by one thread at a time
  // (the accept thread).
  std::vector<std::string> MakeRoom(std::size_t n, const std::string& client = {});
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
    std::string client;     // make room: only this client's; empty: any
  };
  // Cuts off the req.count connections waiting longest (of req.client).
  static std::vector<std::string> makeRoom(const std::set<std::shared_ptr<TrackedConn>>& open, const connListReq& req);
  void run();
  // Joins the tracker thread once it has ended (never from the thread itself).
  void join();

  const std::chrono::milliseconds scanEvery_;
  const std::function<void()> onScan_;
  const WaitTimes waitTimes_;
  util::BoundedQueue<connListReq> reqChan_{100};
  util::BoundedQueue<int> waitChan_{1};
  util::BoundedQueue<std::vector<std::string>> roomChan_{1};  // the answers to make room
  std::thread thread_;
};

}  // namespace httpd
