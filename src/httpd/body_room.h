// The memory a server's request bodies hold while they are read and served.
// A body counts by the bytes it actually holds, taken as they arrive (not by
// the length its header declares: a header alone holds nothing), against a
// bound over all connections and a share of it for one client address, so
// that one address cannot take all the room.
//
// BodyRoom is shared by the connection threads of one server; a BodyClaim
// belongs to one request on one thread and gives its bytes back when it ends.
// RoomBody is the body type of the server's request parser: its reader
// claims the bytes of the body before it stores them.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include <boost/asio/error.hpp>
#include <boost/beast/core/buffers_range.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/optional.hpp>

namespace httpd {

class BodyRoom {
 public:
  // max: bytes held at once over all clients; perClient: by one client
  // address. 0: no bound.
  BodyRoom(std::size_t max, std::size_t perClient) : max_(max), perClient_(perClient) {}

  enum class Refusal { kNone, kServerFull, kClientFull };

  // Takes n bytes for client unless that passes a bound; *held (when
  // refused) is what the bound that refused already holds.
  Refusal Take(const std::string& client, std::size_t n, std::size_t* held);
  // Whether n more bytes for client would fit now (nothing is taken).
  Refusal Fits(const std::string& client, std::size_t n, std::size_t* held);
  void Give(const std::string& client, std::size_t n);

 private:
  Refusal check(const std::string& client, std::size_t n, std::size_t* held);

  const std::size_t max_;
  const std::size_t perClient_;
  std::mutex mu_;
  std::size_t held_ = 0;
  std::map<std::string, std::size_t, std::less<>> byClient_;  // clients holding bytes only
};

// The bytes one request's body holds in a room; given back by the destructor.
class BodyClaim {
 public:
  BodyClaim(BodyRoom& room, std::string client) : room_(room), client_(std::move(client)) {}
  ~BodyClaim() {
    if (bytes_ > 0) room_.Give(client_, bytes_);
  }
  BodyClaim(const BodyClaim&) = delete;
  BodyClaim& operator=(const BodyClaim&) = delete;

  // Takes n more bytes; false (and Refused() says why) when a bound is passed.
  bool Take(std::size_t n);
  // Whether a body of n bytes would find room now; false sets Refused().
  bool Fits(std::size_t n);
  BodyRoom::Refusal Refused() const { return refused_; }
  // When refused: the bytes the bound that refused held, and the bytes this
  // body wanted to hold in all.
  std::size_t HeldByBound() const { return heldByBound_; }
  std::size_t Wanted() const { return wanted_; }
  const std::string& Client() const { return client_; }

 private:
  BodyRoom& room_;
  const std::string client_;
  std::size_t bytes_ = 0;
  BodyRoom::Refusal refused_ = BodyRoom::Refusal::kNone;
  std::size_t heldByBound_ = 0;
  std::size_t wanted_ = 0;
};

// A request body read into a string whose memory is claimed before it is
// allocated. It grows by doubling, but not past the declared length, so the
// claim is what the string holds (within a few bytes).
struct RoomBody {
  struct value_type {
    std::string data;
    BodyClaim* claim = nullptr;  // none: the body is not bounded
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
      std::string& s = body_.data;
      if (extra > s.max_size() - s.size()) {
        ec = boost::beast::http::error::buffer_overflow;
        return 0;
      }
      const std::size_t need = s.size() + extra;
      if (need > s.capacity()) {
        std::size_t target = std::max(need, 2 * s.capacity());
        if (declared_ && *declared_ >= need && *declared_ < target) target = static_cast<std::size_t>(*declared_);
        if (body_.claim && !body_.claim->Take(target - claimed_)) {
          ec = boost::asio::error::no_buffer_space;
          return 0;
        }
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
    value_type& body_;
    std::optional<std::uint64_t> declared_;
    std::size_t claimed_ = 0;
  };
};

}  // namespace httpd
