/*
 * Each TrackedConn keeps its descriptor, phase and body pace under its own mutex, so the tracker
 * thread can shut it down or query it while the connection thread moves it through idle, header,
 * body and busy. Only ConnList's run loop touches the set of open connections; Add, Remove,
 * MakeRoom and CloseClients become requests on its queue, and MakeRoom and CloseClients then wait
 * on a one-slot answer queue. At each scan period the loop cuts overdue and slow connections.
 */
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
  // This only wakes blocked reads and writes; the descriptor stays open until its own thread
  // closes it.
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

void TrackedConn::cutLocked() {
  // An idle connection has no request to answer, so both directions go; otherwise only reading
  // stops, and cut_ tells its thread it was cut.
  if (phase_ == Phase::kIdle) {
    ::shutdown(fd_, SHUT_RDWR);
    return;
  }
  ::shutdown(fd_, SHUT_RD);
  cut_.store(true);
}

void TrackedConn::ShutdownIfOverdue(TimePoint now, TimePoint headerStart, TimePoint bodyStart) {
  std::lock_guard lock(mu_);
  if (fd_ < 0 || cut_.load()) return;
  const bool overdue = deadline_ != TimePoint{} && deadline_ < now;
  const bool slowHeader = phase_ == Phase::kHeader && since_ < headerStart;
  const bool stalledBody = phase_ == Phase::kBody && since_ < bodyStart;
  if (overdue || slowHeader || stalledBody) cutLocked();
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

bool TrackedConn::MarkBody(TimePoint since) {
  std::lock_guard lock(mu_);
  phase_ = Phase::kBody;
  since_ = since;
  bodyBegan_ = since;
  windowStart_ = since;
  windowBytes_ = 0;
  lastWindowBytes_ = 0;
  // False when it was cut or closed for room before reaching the body; its thread must then stop.
  return !closedForRoom_.load() && !cut_.load();
}

void TrackedConn::rollLocked(TimePoint now) {
  if (rateWindow_.count() <= 0 || now < windowStart_ + rateWindow_) return;
  // With a 1 s window starting at 10 s: at 11.4 s windows is 1, the current count becomes the last
  // and the start moves to 11 s; at 12.4 s windows is 2, so the window before now had no byte, the
  // last counts 0 and the start moves to 12 s.
  const auto windows = (now - windowStart_) / rateWindow_;
  lastWindowBytes_ = windows == 1 ? windowBytes_ : 0;
  windowBytes_ = 0;
  windowStart_ += windows * rateWindow_;
}

bool TrackedConn::BodyArrived(TimePoint now, std::size_t bytes) {
  std::lock_guard lock(mu_);
  // Outside the body phase the call only reports whether the connection was cut.
  if (phase_ == Phase::kBody) {
    since_ = now;
    rollLocked(now);
    windowBytes_ += bytes;
  }
  return !cut_.load();
}

std::optional<double> TrackedConn::BodyRate(TimePoint now) {
  std::lock_guard lock(mu_);
  if (fd_ < 0 || phase_ != Phase::kBody || cut_.load() || rateWindow_.count() <= 0 ||
      now < bodyBegan_ + rateWindow_) {
    return std::nullopt;
  }
  rollLocked(now);
  // The whole window before the current one lies within the body's time.
  const std::chrono::duration<double> span = now - (windowStart_ - rateWindow_);
  // With a 1 s window: at 12.5 s, windowStart 12 s, the span runs from 11 s, 1.5 s; 300 bytes in
  // the last window and 150 now give 300 bytes a second.
  return static_cast<double>(lastWindowBytes_ + windowBytes_) / span.count();
}

bool TrackedConn::CutSlowBody() {
  std::lock_guard lock(mu_);
  if (fd_ < 0 || phase_ != Phase::kBody || cut_.load()) return false;
  cutLocked();
  // slowBodyCut_ marks this cut apart from those by time or for room.
  slowBodyCut_.store(true);
  return true;
}

bool TrackedConn::MarkBusy() {
  std::lock_guard lock(mu_);
  phase_ = Phase::kBusy;
  // The epoch as since_ keeps a busy connection out of makeRoom's list of waiting ones.
  since_ = TimePoint{};
  return !closedForRoom_.load() && !cut_.load();
}

TrackedConn::TimePoint TrackedConn::WaitingSince() {
  std::lock_guard lock(mu_);
  return since_;
}

bool TrackedConn::ShutdownToMakeRoom() {
  std::lock_guard lock(mu_);
  // A busy connection, or one already cut or closed for room, is never closed to make room.
  if (fd_ < 0 || phase_ == Phase::kBusy || closedForRoom_.load() || cut_.load()) return false;
  if (phase_ == Phase::kIdle) {
    // Bytes already waiting are a request its thread is about to read.
    char c;
    // MSG_PEEK leaves the byte for the connection thread; MSG_DONTWAIT keeps the tracker from
    // blocking on a quiet socket.
    if (::recv(fd_, &c, 1, MSG_PEEK | MSG_DONTWAIT) > 0) return false;
  }
  cutLocked();
  closedForRoom_.store(true);
  return true;
}

ConnList::ConnList(std::chrono::milliseconds scanEvery, std::function<void()> onScan, WaitTimes waitTimes)
    : scanEvery_(scanEvery), onScan_(std::move(onScan)), waitTimes_(waitTimes), thread_([this] { run(); }) {}

ConnList::~ConnList() { Close(); }

void ConnList::join() {
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

std::vector<std::string> ConnList::makeRoom(const std::set<std::shared_ptr<TrackedConn>>& open,
                                            const connListReq& req) {
  // Idle connections, those still sending their header and those waiting
  // for body bytes, the longest waiting first; a connection the server
  // works on is never closed to make room.
  std::vector<std::pair<TrackedConn::TimePoint, TrackedConn*>> waiting;
  for (const auto& c : open) {
    if (!req.client.empty() && c->Client() != req.client) continue;
    const TrackedConn::TimePoint since = c->WaitingSince();
    if (since != TrackedConn::TimePoint{}) waiting.emplace_back(since, c.get());
  }
  const std::size_t want = std::min(req.count, waiting.size());
  std::vector<std::string> closed;
  // Connections that refuse (cut meanwhile, now busy, bytes pending) leave the count short, so the
  // next batch of up to 2*want is sorted and tried: wanting 3 of 10, the oldest 6 are sorted
  // first; if only 2 agree, the remaining 4 follow.
  for (std::size_t from = 0; closed.size() < want && from < waiting.size();) {
    // Only the oldest few are needed: sort those, not the whole set.
    const std::size_t upto = std::min(waiting.size(), from + 2 * want);
    std::partial_sort(waiting.begin() + static_cast<std::ptrdiff_t>(from),
                      waiting.begin() + static_cast<std::ptrdiff_t>(upto), waiting.end(),
                      [](const auto& a, const auto& b) { return a.first < b.first; });
    for (; from < upto && closed.size() < want; ++from) {
      if (waiting[from].second->ShutdownToMakeRoom()) closed.push_back(waiting[from].second->Client());
    }
  }
  return closed;
}

void ConnList::run() {
  using clock = std::chrono::steady_clock;
  std::set<std::shared_ptr<TrackedConn>> open;
  clock::time_point nextScan = clock::now() + scanEvery_;
  clock::time_point lastMakeRoom{};  // the epoch: never asked
  // The moment before which a wait of the given length began, at now (the epoch: no such wait).
  auto waitedFrom = [](clock::time_point now, std::chrono::milliseconds t) {
    // A zero time yields the epoch, which no since_ is earlier than, so that check never fires.
    return t.count() > 0 ? now - t : clock::time_point{};
  };
  for (;;) {
    connListReq req;
    util::RecvStatus got;
    // Without a scan period the loop only blocks for requests; otherwise it also wakes at each
    // nextScan with none.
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
      // At the bound headers and bodies get the shorter times: slow senders
      // then give their room up sooner to the clients waiting for it.
      const bool atBound = (waitTimes_.bound > 0 && open.size() >= waitTimes_.bound) ||
                           (lastMakeRoom != clock::time_point{} && now - lastMakeRoom < waitTimes_.headerAtBound);
      auto pick = [atBound](std::chrono::milliseconds normal, std::chrono::milliseconds shorter) {
        return atBound && shorter.count() > 0 ? shorter : normal;
      };
      const clock::time_point headerStart = waitedFrom(now, pick(waitTimes_.header, waitTimes_.headerAtBound));
      const clock::time_point bodyStart = waitedFrom(now, pick(waitTimes_.body, waitTimes_.bodyAtBound));
      for (const auto& c : open) c->ShutdownIfOverdue(now, headerStart, bodyStart);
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
          // Late adds are shut down; a late make room gets an empty answer so its sender does not
          // wait forever.
          if (late->action == 0) late->conn->Shutdown();
          if (late->action == 3) roomChan_.Send({});
        }
        // CloseClients waits on waitChan_ for this before joining the thread.
        waitChan_.Send(1);
        return;
      case 3:
        lastMakeRoom = clock::now();
        roomChan_.Send(makeRoom(open, req));
        break;
      default:
        break;
    }
  }
}

bool ConnList::Add(std::shared_ptr<TrackedConn> c) { return reqChan_.Send({0, std::move(c), 0, {}}); }

void ConnList::Remove(std::shared_ptr<TrackedConn> c) { reqChan_.Send({1, std::move(c), 0, {}}); }

std::vector<std::string> ConnList::MakeRoom(std::size_t n, const std::string& client) {
  // Only one caller may wait here at a time: roomChan_ holds one answer and does not say whose it
  // is.
  if (!reqChan_.Send({3, nullptr, n, client})) return {};
  std::optional<std::vector<std::string>> closed = roomChan_.Receive();
  return closed ? std::move(*closed) : std::vector<std::string>{};
}

void ConnList::CloseClients() {
  if (reqChan_.Send({2, nullptr, 0, {}})) waitChan_.Receive();
  join();
}

void ConnList::Close() {
  // Closing the answer queues as well releases any MakeRoom or CloseClients still waiting.
  reqChan_.Close();
  waitChan_.Close();
  roomChan_.Close();
  join();
}

}  // namespace httpd
