// The memory a server's request bodies hold while they are read and served.
// A body counts by the bytes it actually holds, taken as they arrive (not by
// the length its header declares: a header alone holds nothing), against a
// bound over all connections and a share of it for one client (an address;
// IPv6: its /64), so that one client cannot take all the room. A large body
// (more than Bounds::large bytes) may only take room while less is held, in
// all and by its client, so that large uploads leave room for the small
// bodies the servers live on (reports, changes); a small body that finds no
// room waits a short time for some before it is refused. Meanwhile it may
// have the bodies still being read that arrive slowest cut off, those below
// a minimum pace only (Bounds::minRate, measured by their connections), so
// that bodies trickled in a byte at a time cannot keep the room from others
// while a busy fleet's bodies, which keep coming, keep theirs.
//
// BodyRoom is shared by the connection threads of one server; a BodyClaim
// belongs to one request on one thread and gives its bytes back when it ends.
// The room asks the connections of the claims for their pace, and cuts them
// off, under its own mutex (nothing takes the room's while it holds a
// connection's).
// RoomBody is the body type of the server's request parser: its reader
// claims the bytes of the body before it stores them, and tells the
// connection's tracker that the body goes on.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include <boost/asio/error.hpp>
#include <boost/beast/core/buffers_range.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/optional.hpp>

#include "httpd/conn_tracker.h"

namespace httpd {

class BodyClaim;

class BodyRoom {
 public:
  struct Bounds {
    // Bytes held at once over all clients, and by one client; 0: no bound.
    std::size_t max = 0;
    std::size_t perClient = 0;
    // A body of more bytes than large is large; 0: none is.
    std::size_t large = 0;
    // A large body takes room only while no more than these are held with
    // it, in all and by its client; 0: max and perClient.
    std::size_t largeMax = 0;
    std::size_t largePerClient = 0;
    // How long a small body waits for room before it is refused; 0: not at all.
    std::chrono::milliseconds smallWait{0};
    // The pace (bytes a second, TrackedConn::BodyRate) below which a body
    // still being read is cut off when a small body waits for its room, the
    // slowest first; 0: none is.
    std::size_t minRate = 0;
  };

  explicit BodyRoom(Bounds b) : bounds_(b) {}
  // max: bytes held at once over all clients; perClient: by one client. 0: no bound.
  BodyRoom(std::size_t max, std::size_t perClient) : BodyRoom(Bounds{.max = max, .perClient = perClient}) {}

  enum class Refusal { kNone, kServerFull, kClientFull };

  const Bounds& Limits() const { return bounds_; }
  // The bytes held now, in all or (client not empty) by client.
  std::size_t Held(const std::string& client = {});

 private:
  friend class BodyClaim;
  // What one client holds: its bytes, and the claims holding them.
  struct clientRoom {
    std::size_t bytes = 0;
    std::set<BodyClaim*> claims;
  };

  // Whether n more bytes for client fit (those of a large body when large);
  // *held (when refused) is what the bound that refused already holds. mu_ held.
  Refusal checkLocked(const std::string& client, std::size_t n, bool large, std::size_t* held) const;
  // Takes (take) or finds room for n more bytes of c, waiting until deadline
  // for room while there is none; a small body that waits (mayCut) has the
  // slowest bodies cut off meanwhile.
  Refusal claim(BodyClaim& c, std::size_t n, bool large, std::size_t* held,
                std::chrono::steady_clock::time_point deadline, bool take, bool mayCut);
  // Cuts off the bodies being read slower than the minimum pace, the slowest
  // first, until the bytes they hold (with those of bodies cut off before
  // and not yet given back) make up for what the bound that refused n more
  // bytes of c lacks: any client's for kServerFull, c's own for kClientFull. mu_ held.
  void cutSlowestLocked(const BodyClaim& c, std::size_t n, Refusal refused);
  // Gives back all that c holds.
  void give(BodyClaim& c);

  const Bounds bounds_;
  std::mutex mu_;
  std::condition_variable roomFreed_;  // notified when bytes are given back
  // Guarded by mu_: the bytes held, in all and by client (clients holding bytes only).
  std::size_t held_ = 0;
  std::map<std::string, clientRoom, std::less<>> byClient_;
};

// The bytes one request's body holds in a room; given back by the destructor.
class BodyClaim {
 public:
  // conn: the connection whose body this is, which the room may cut off
  // when the body arrives too slowly while another needs room (none: never).
  BodyClaim(BodyRoom& room, std::string client, TrackedConn* conn = nullptr)
      : room_(room), client_(std::move(client)), conn_(conn) {}
  ~BodyClaim() { room_.give(*this); }
  BodyClaim(const BodyClaim&) = delete;
  BodyClaim& operator=(const BodyClaim&) = delete;

  // Takes n more bytes; false (and Refused() says why) when a bound is passed.
  bool Take(std::size_t n);
  // Whether a body of n bytes would find room now; false sets Refused().
  bool Fits(std::size_t n);
  // After a refusal of n more bytes: whether the body may wait for room
  // (it is small, and has not used up its time to wait).
  bool MayWait(std::size_t n) const;
  // Take and Fits that wait for room, the body's time to wait at most (all
  // its waits together), having slow bodies cut off meanwhile.
  bool TakeWaiting(std::size_t n);
  bool FitsWaiting(std::size_t n);
  BodyRoom::Refusal Refused() const { return refused_; }
  // When refused: the bytes the bound that refused held, and the bytes this
  // body wanted to hold in all.
  std::size_t HeldByBound() const { return heldByBound_; }
  std::size_t Wanted() const { return wanted_; }
  const std::string& Client() const { return client_; }

 private:
  friend class BodyRoom;
  bool large(std::size_t n) const;
  std::chrono::steady_clock::time_point waitUntil();
  bool claim(std::size_t n, bool take, bool wait);

  BodyRoom& room_;
  const std::string client_;
  TrackedConn* const conn_;
  // The bytes held: written under the room's mutex, and only by the claim's
  // own thread, which therefore reads them without it.
  std::size_t bytes_ = 0;
  // Whether the room cut the body off (its bytes are about to come free):
  // written and read under the room's mutex only, by any claim's thread.
  bool cut_ = false;
  BodyRoom::Refusal refused_ = BodyRoom::Refusal::kNone;
  std::size_t heldByBound_ = 0;
  std::size_t wanted_ = 0;
  std::optional<std::chrono::steady_clock::time_point> waitUntil_;  // set by the first wait
};

// A request body read into a string whose memory is claimed before it is
// allocated. It grows by doubling, but not past the declared length, so the
// claim is what the string holds (within a few bytes).
struct RoomBody {
  struct value_type {
    std::string data;
    BodyClaim* claim = nullptr;   // none: the body is not bounded
    TrackedConn* conn = nullptr;  // none: the body's progress is not tracked
  };

  class reader {
   public:
    template <bool isRequest, class Fields>
    reader(boost::beast::http::header<isRequest, Fields>&, value_type& b) : body_(b) {}

    void init(const boost::optional<std::uint64_t>& length, boost::beast::error_code& ec) {
      if (length) declared_ = *length;
      ec = {};
    }

    template <class ConstBufferSequence>
    std::size_t put(const ConstBufferSequence& buffers, boost::beast::error_code& ec) {
      std::size_t extra = 0;
      for (auto b : boost::beast::buffers_range_ref(buffers)) extra += b.size();
      if (body_.conn && !body_.conn->BodyArrived(std::chrono::steady_clock::now(), extra)) {
        ec = boost::asio::error::timed_out;  // cut off: the body is not read further
        return 0;
      }
      std::string& s = body_.data;
      if (extra > s.max_size() - s.size()) {
        ec = boost::beast::http::error::buffer_overflow;
        return 0;
      }
      const std::size_t need = s.size() + extra;
      if (need > s.capacity()) {
        std::size_t target = std::max(need, 2 * s.capacity());
        if (declared_ && *declared_ >= need && *declared_ < target) target = static_cast<std::size_t>(*declared_);
        if (body_.claim && !claim(target - claimed_, ec)) return 0;
        claimed_ = target;
        std::string grown;  // a fresh string gets the capacity asked for, not a doubling of the old one
        grown.reserve(target);
        grown.append(s);
        s.swap(grown);
      }
      for (auto b : boost::beast::buffers_range_ref(buffers)) s.append(static_cast<const char*>(b.data()), b.size());
      ec = {};
      return extra;
    }

    void finish(boost::beast::error_code& ec) { ec = {}; }

   private:
    // Claims n more bytes, a small body waiting for room if need be (the
    // server keeps the client waiting then: its body does not stall).
    bool claim(std::size_t n, boost::beast::error_code& ec) {
      BodyClaim& c = *body_.claim;
      if (c.Take(n)) return true;
      if (!c.MayWait(n)) {
        ec = boost::asio::error::no_buffer_space;
        return false;
      }
      if (body_.conn) (void)body_.conn->MarkBusy();
      const bool taken = c.TakeWaiting(n);
      if (body_.conn && !body_.conn->MarkBody(std::chrono::steady_clock::now())) {
        ec = boost::asio::error::timed_out;
        return false;
      }
      if (!taken) ec = boost::asio::error::no_buffer_space;
      return taken;
    }

    value_type& body_;
    std::optional<std::uint64_t> declared_;
    std::size_t claimed_ = 0;
  };
};

}  // namespace httpd
