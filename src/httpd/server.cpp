#include "httpd/server.h"

#include <netinet/tcp.h>
#include <sys/socket.h>
#include <poll.h>
#include <unistd.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <deque>
#include <limits>
#include <mutex>
#include <system_error>

#include "httpd/client_key.h"
#include "util/log.h"
#include "util/net.h"
#include "util/percent.h"

namespace httpd {
namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

constexpr std::size_t kReplyBuffer = 32 * 1024;

asio::io_context& ioContext() {
  static asio::io_context* ctx = new asio::io_context();  // lives as long as the process
  return *ctx;
}

// Writes one reply on the connection: small replies go out whole with their
// length; a reply that outgrows the buffer is sent chunked (or, for a reply
// whose handler set Content-Length, as it comes). A reply cut short goes out
// as far as it was written, without what would complete it, and the
// connection closes after it.
class connWriter final : public ResponseWriter {
 public:
  // dontWait: what the socket does not take at once is not sent.
  connWriter(tcp::socket& sock, bool head, bool keepAlive, unsigned version, bool dontWait = false)
      : sock_(sock), head_(head), keepAlive_(keepAlive), version_(version), dontWait_(dontWait) {}

  Headers& Header() override { return hdr_; }

  void WriteHeader(int status) override {
    if (status_ == 0) status_ = status;
  }

  WriteResult Write(std::string_view data) override {
    if (status_ == 0) status_ = 200;
    if (err_) return {0, err_};
    if (!BodyAllowed(status_) || head_) return {data.size(), {}};
    if (cut_) return {0, util::Error::New("write: the reply was cut short")};
    if (!headerSent_ && buf_.empty() && !hdr_.Has("Content-Type") && !data.empty()) {
      hdr_.Set("Content-Type", DetectContentType(data));
    }
    buf_.append(data);
    if (buf_.size() >= kReplyBuffer) {
      if (!headerSent_) startStreaming();
      flush();
    }
    return err_ ? WriteResult{0, err_} : WriteResult{data.size(), {}};
  }

  // The body cannot be written whole (HEAD and bodyless replies send none:
  // nothing changes for them).
  void CutShort() override {
    if (head_ || !BodyAllowed(status_ == 0 ? 200 : status_)) return;
    cut_ = true;
    keepAlive_ = false;
  }

  // Completes the reply after the handler returned.
  void Finish() {
    if (status_ == 0) status_ = 200;
    if (err_) return;
    if (cut_) return finishCut();
    if (!headerSent_) {
      if (BodyAllowed(status_) && !hdr_.Has("Content-Length")) hdr_.Set("Content-Length", std::to_string(buf_.size()));
      std::string out = headerText();
      if (!head_) out += buf_;
      buf_.clear();
      rawWrite(out);
      return;
    }
    flush();
    if (chunked_) rawWrite("0\r\n\r\n");
  }

  bool KeepAlive() const { return keepAlive_ && !err_; }
  // The handler cut its reply short: the connection is to close.
  bool Cut() const { return cut_; }
  // The connection closes after this reply (its header says so unless it was sent).
  void CloseAfter() { keepAlive_ = false; }

 private:
  // The reply outgrew the buffer: send the header; without a length of its
  // own the body goes chunked (HTTP/1.0: until the connection closes).
  void startStreaming() {
    if (!hdr_.Has("Content-Length")) {
      if (version_ >= 11) {
        chunked_ = true;
        hdr_.Set("Transfer-Encoding", "chunked");
      } else {
        keepAlive_ = false;
      }
    }
    rawWrite(headerText());
  }

  // Sends what was written of a reply cut short and leaves it incomplete as
  // its client sees it: short of its length, or chunked without the last
  // chunk (HTTP/1.0 without a length: the body ends with the connection, as
  // it always does there). Its header, when not yet sent, says the
  // connection closes.
  void finishCut() {
    if (!headerSent_) {
      if (!hdr_.Has("Content-Length") && version_ >= 11) {
        chunked_ = true;
        hdr_.Set("Transfer-Encoding", "chunked");
      }
      rawWrite(headerText());
    }
    flush();
  }

  void flush() {
    if (buf_.empty()) return;
    if (chunked_) {
      chunkWrite(buf_);
    } else {
      rawWrite(buf_);
    }
    buf_.clear();
  }

  std::string headerText() {
    headerSent_ = true;
    std::string out = fmt::format("HTTP/1.{} {} {}\r\n", version_ >= 11 ? 1 : 0, status_,
                                  std::string(http::obsolete_reason(static_cast<http::status>(status_))));
    if (!BodyAllowed(status_)) hdr_.Del("Content-Length");
    if (!hdr_.Has("Date")) hdr_.Set("Date", HttpTime(std::time(nullptr)));
    if (!keepAlive_) {
      hdr_.Set("Connection", "close");
    } else if (version_ < 11) {
      hdr_.Set("Connection", "keep-alive");
    }
    for (const auto& [k, v] : hdr_.All()) out += k + ": " + v + "\r\n";
    out += "\r\n";
    return out;
  }

  WriteResult rawWrite(std::string_view data) {
    if (err_) return {0, err_};
    if (dontWait_) {
      const ssize_t n = ::send(sock_.native_handle(), data.data(), data.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
      if (n != static_cast<ssize_t>(data.size())) err_ = util::Error::New("write: the reply does not fit in");
      return {n > 0 ? static_cast<std::size_t>(n) : 0, err_};
    }
    boost::system::error_code ec;
    std::size_t n = asio::write(sock_, asio::buffer(data.data(), data.size()), ec);
    if (ec) err_ = util::Error::New("write: " + ec.message());
    return {n, err_};
  }

  WriteResult chunkWrite(std::string_view data) {
    if (data.empty()) return {};
    std::string head = fmt::format("{:x}\r\n", data.size());
    std::array<asio::const_buffer, 3> bufs{asio::buffer(head), asio::buffer(data.data(), data.size()),
                                           asio::buffer("\r\n", 2)};
    if (err_) return {0, err_};
    boost::system::error_code ec;
    asio::write(sock_, bufs, ec);
    if (ec) {
      err_ = util::Error::New("write: " + ec.message());
      return {0, err_};
    }
    return {data.size(), {}};
  }

  tcp::socket& sock_;
  const bool head_;
  bool keepAlive_;
  const unsigned version_;
  const bool dontWait_;
  Headers hdr_;
  int status_ = 0;
  bool headerSent_ = false;
  bool chunked_ = false;
  bool cut_ = false;  // the handler cut the reply short
  std::string buf_;
  util::Error err_;
};

// Bodies beyond the server's bound are not read; the handler gets this error.
constexpr std::string_view kBodyTooLarge = "http: request body too large";
// How long a connection closed while its client may still send is drained.
constexpr std::chrono::milliseconds kLinger{2000};
// How long a connection whose thread could not be started waits for the
// threads of the connections closed to make room for it to end.
constexpr std::chrono::milliseconds kThreadWait{200};
// How long a connection thread whose connection ended waits for another,
// and how many wait at most on a server without a bound of connections.
constexpr std::chrono::seconds kThreadWaits{5};
constexpr std::size_t kWaitingThreads = 64;
// Connections closed at once to make room when the server is at its bound:
// one in 256 of the bound, between 1 and 16.
std::size_t roomBatch(std::size_t maxConns) { return std::clamp<std::size_t>(maxConns / 256, 1, 16); }

// Ends the sending side (the reply is complete), then reads and drops what
// the client still sends until it closes or kLinger has passed: closing a
// socket with unread bytes would reset the connection, and the client could
// lose the reply it has not read yet.
void lingerClose(tcp::socket& sock) {
  const int fd = sock.native_handle();
  ::shutdown(fd, SHUT_WR);
  const auto end = std::chrono::steady_clock::now() + kLinger;
  char scratch[16 * 1024];
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0) return;
    pollfd p{fd, POLLIN, 0};
    const int n = ::poll(&p, 1, static_cast<int>(left.count()));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    const ssize_t got = ::recv(fd, scratch, sizeof scratch, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return;
  }
}

// A reply written before any handler runs (parse failures, oversize
// requests); the connection closes after it.
void plainReply(tcp::socket& sock, int status, std::string_view text) {
  connWriter w(sock, false, false, 11);
  HttpError(w, text, status);
  w.Finish();
  lingerClose(sock);
}

// A request the client sent whole enough but that does not parse (a bad
// header; a body's chunk size that is not hex, a chunk without its line
// end): unlike a cut-off or broken connection, the client is there to hear
// the answer.
bool malformed(const boost::system::error_code& ec) {
  return ec.category() == boost::beast::http::make_error_code(http::error::bad_target).category() &&
         ec != http::error::end_of_stream && ec != http::error::partial_message;
}

// Answers a request header that could not be read, when the peer is still there to hear it.
void replyToReadError(tcp::socket& sock, const boost::system::error_code& ec) {
  if (ec == http::error::header_limit) {
    plainReply(sock, 431, "431 Request Header Fields Too Large");
  } else if (malformed(ec)) {
    plainReply(sock, 400, "400 Bad Request");
  }
}

// Tells a client why its connection ends where the reply fits in without
// waiting, then drops what it had already sent: closing a socket with unread
// bytes would reset it before the reply.
void replyWithoutWaiting(tcp::socket& sock, std::string_view text, int status) {
  connWriter w(sock, false, false, 11, true);
  HttpError(w, text, status);
  w.Finish();
  const int fd = sock.native_handle();
  ::shutdown(fd, SHUT_WR);
  char scratch[16 * 1024];
  for (int i = 0; i < 64 && ::recv(fd, scratch, sizeof scratch, MSG_DONTWAIT) > 0; ++i) {
  }
}

// A client cut off in the middle of its request (its time ran out, its body
// came too slowly for its room, or it was closed to make room); its
// connection is shut for reading.
void timeoutReply(tcp::socket& sock) { replyWithoutWaiting(sock, "408 Request Timeout", 408); }

// The socket of an accepted descriptor, which it then owns; false (fd closed) when it cannot be had.
bool adopt(int fd, tcp::socket& sock) {
  sockaddr_storage local{};
  socklen_t localLen = sizeof local;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &localLen);
  boost::system::error_code ec;
  sock.assign(local.ss_family == AF_INET6 ? tcp::v6() : tcp::v4(), fd, ec);
  if (!ec) return true;
  ::close(fd);
  return false;
}

}  // namespace

// How often the tracker looks for requests, headers and idle connections
// past their time: a tenth of the shortest limit, between 10 ms and a second.
std::chrono::milliseconds scanPeriod(const ServerOptions& o) {
  if (!o.tracked) return std::chrono::milliseconds(0);
  std::chrono::milliseconds shortest{0};
  for (std::chrono::milliseconds t :
       {o.requestTime, o.idleTime, o.headerTime, o.headerTimeAtBound, o.bodyStallTime, o.bodyStallTimeAtBound}) {
    if (t.count() > 0 && (shortest.count() == 0 || t < shortest)) shortest = t;
  }
  if (shortest.count() == 0) return shortest;
  return std::clamp(shortest / 10, std::chrono::milliseconds(10), std::chrono::milliseconds(1000));
}

util::log::RateLimiter::Options oncePerMinute() {
  util::log::RateLimiter::Options o;
  o.burst = 1;
  o.total = 1;
  o.period = std::chrono::minutes(1);
  return o;
}

// The lines of requests: as the UDP intake's per sender, five a second per
// client and kind; fifty a second in all, as one client's burst of changes
// writes lines of many kinds (its own and those of storage); room for the
// keys of many clients and kinds.
util::log::RateLimiter::Options requestLines() {
  util::log::RateLimiter::Options o;
  o.burst = 5;
  o.total = 50;
  o.maxKeys = 256;
  return o;
}

HttpServer::HttpServer(std::string name, Handler handler, ServerOptions opts)
    : name_(std::move(name)),
      handler_(std::move(handler)),
      opts_(std::move(opts)),
      requestLog_("web: " + name_, requestLines()),
      tracker_(scanPeriod(opts_), [this] { requestLog_.Flush(); },
               WaitTimes{opts_.headerTime, opts_.headerTimeAtBound, opts_.bodyStallTime, opts_.bodyStallTimeAtBound,
                         opts_.maxConns}),
      bodies_(BodyRoom::Bounds{.max = opts_.maxBodyBytesHeld,
                               .perClient = opts_.maxBodyBytesPerClient,
                               .large = opts_.largeBodyBytes,
                               .largeMax = opts_.maxLargeBodyBytesHeld,
                               .largePerClient = opts_.maxLargeBodyBytesPerClient,
                               .smallWait = opts_.smallBodyRoomWait,
                               .minRate = opts_.minBodyRate}),
      refusedLog_("web: " + name_ + ": refused connections", oncePerMinute()),
      acceptLog_("web: " + name_ + ": failed accepts", oncePerMinute()) {}

HttpServer::~HttpServer() {
  CloseListener();
  tracker_.Close();
}

util::Error HttpServer::ListenAndServe(const std::string& address, bool quiet) {
  const std::string addr = address.empty() ? ":http" : address;
  if (util::Error e = util::Listen(addr, util::Proto::kTcp, &listenFd_)) {
    if (!quiet) util::Logf("web: unable to bind to {}: {}", address, e);
    return e;
  }
  port_ = util::LocalPort(listenFd_);
  if (!quiet) util::Logf("web: listening on {} ({})", util::BoundAddress(address, listenFd_), name_);
  acceptThread_ = std::thread([self = shared_from_this()] { self->acceptLoop(); });
  return {};
}

void HttpServer::endWaits() {
  {
    std::lock_guard lock(threadsMu_);
    waitsEnded_ = true;
  }
  handedOver_.notify_all();
}

void HttpServer::FlushLogs() {
  requestLog_.FlushAll();
  refusedLog_.FlushAll();
  acceptLog_.FlushAll();
}

void HttpServer::CloseListener() {
  if (closing_.exchange(true)) return;
  if (listenFd_ >= 0) ::shutdown(listenFd_, SHUT_RDWR);  // wakes the blocked accept
  if (acceptThread_.joinable()) {
    if (acceptThread_.get_id() == std::this_thread::get_id()) {
      acceptThread_.detach();
    } else {
      acceptThread_.join();
    }
  }
  if (listenFd_ >= 0) ::close(listenFd_);
  listenFd_ = -1;
  endWaits();  // no connection comes any more
}

void HttpServer::acceptLoop() {
  for (;;) {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    int fd = ::accept4(listenFd_, reinterpret_cast<sockaddr*>(&ss), &len, SOCK_CLOEXEC);
    if (closing_.load()) {
      if (fd >= 0) ::close(fd);
      return;
    }
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
        acceptLog_.Printf("", "web: {}: accept failed: {}; retrying", name_, util::ErrnoText(errno));
        std::this_thread::sleep_for(std::chrono::milliseconds(50));  // wait for descriptors to free up
        continue;
      }
      return;
    }
    dispatch(fd, util::AddressText(ss));
  }
}

bool HttpServer::makeRoom(const std::string& client) {
  if (!opts_.tracked) return false;
  const std::vector<std::string> closed = tracker_.MakeRoom(roomBatch(opts_.maxConns), client);
  idleClosing_.fetch_add(static_cast<std::ptrdiff_t>(closed.size()));
  std::lock_guard lock(clientsMu_);
  for (const std::string& c : closed) {
    clientConns& cc = clients_[c];
    if (++cc.closing == 0 && cc.open == 0) clients_.erase(c);
  }
  return !closed.empty();
}

void HttpServer::clientOpened(const std::string& client) {
  std::lock_guard lock(clientsMu_);
  ++clients_[client].open;
}

void HttpServer::clientEnded(const std::string& client, bool closedForRoom) {
  std::lock_guard lock(clientsMu_);
  auto it = clients_.find(client);
  if (it == clients_.end()) return;
  --it->second.open;
  if (closedForRoom) --it->second.closing;
  if (it->second.open == 0 && it->second.closing == 0) clients_.erase(it);
}

bool HttpServer::roomForConnection(int fd, const std::string& client) {
  // Connections closed to make room are not counted: their threads end in a
  // moment (for that moment the server holds a few more than its bounds).
  if (opts_.maxConnsPerClient > 0) {
    std::ptrdiff_t mine = 0;
    {
      std::lock_guard lock(clientsMu_);
      auto it = clients_.find(client);
      if (it != clients_.end()) mine = static_cast<std::ptrdiff_t>(it->second.open) - it->second.closing;
    }
    if (mine >= static_cast<std::ptrdiff_t>(opts_.maxConnsPerClient)) {
      // At its share a client makes room among its own connections only.
      if (makeRoom(client)) return true;
      // A line of the client's, limited as its requests' lines are (a few a
      // second, then a count), so that neither its flood nor another
      // refusal hides it; and the client is told.
      {
        util::log::LimitScope scope(requestLog_, client, util::log::LimitScope::Mode::kRequest);
        util::Logf("web: {}: {} connections open from {}, the most one client may hold: refusing its new connections",
                   name_, opts_.maxConnsPerClient, client);
      }
      tcp::socket sock(ioContext());
      if (adopt(fd, sock)) replyWithoutWaiting(sock, "503 Service Unavailable", 503);
      return false;
    }
  }
  if (opts_.maxConns > 0) {
    const std::ptrdiff_t staying = static_cast<std::ptrdiff_t>(open_.load()) - idleClosing_.load();
    if (staying >= static_cast<std::ptrdiff_t>(opts_.maxConns) && !makeRoom({})) {
      refusedLog_.Printf("", "web: {}: {} connections open, the most allowed: refusing new connections", name_,
                         opts_.maxConns);
      ::close(fd);
      return false;
    }
  }
  return true;
}

void HttpServer::dispatch(int fd, const std::string& remote) {
  const std::string client = ClientKey(util::PeerHost(remote));
  if (!roomForConnection(fd, client)) return;
  int one = 1;
  int period = 180;
  ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &period, sizeof period);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &period, sizeof period);
  open_.fetch_add(1);
  clientOpened(client);
  connWork w{fd,
             std::make_shared<TrackedConn>(fd, client,
                                           opts_.minBodyRate > 0 ? opts_.bodyRateWindow : std::chrono::milliseconds(0)),
             remote};
  const auto giveUp = std::chrono::steady_clock::now() + kThreadWait;
  bool madeRoom = false;
  for (;;) {
    if (handOver(w)) return;
    try {
      std::thread([self = shared_from_this(), w] { self->connThread(w); }).detach();
      return;
    } catch (const std::system_error& e) {
      // No thread to spare (a task limit): make room as at the bound, then
      // try again while the closed connections' threads end or wait for
      // the next; refuse this connection only when nothing gives room in time.
      if (std::chrono::steady_clock::now() < giveUp) {
        if (madeRoom) {
          std::this_thread::sleep_for(std::chrono::milliseconds(2));
          continue;
        }
        if ((madeRoom = makeRoom({}))) continue;
      }
      clientEnded(client, false);
      open_.fetch_sub(1);
      ::close(fd);
      refusedLog_.Printf("", "web: {}: cannot serve connection: {}", name_, e.what());
      return;
    }
  }
}

bool HttpServer::handOver(connWork& w) {
  {
    std::lock_guard lock(threadsMu_);
    if (waiting_ <= handed_.size()) return false;
    handed_.push_back(std::move(w));
  }
  handedOver_.notify_one();
  return true;
}

void HttpServer::connThread(connWork w) {
  // While it waits a thread counts with the connections, so that the
  // server's threads stay within its bound.
  const std::size_t most = opts_.maxConns > 0 ? opts_.maxConns : kWaitingThreads;
  for (;;) {
    serveConn(w.fd, std::move(w.tracked), std::move(w.remote));
    std::unique_lock lock(threadsMu_);
    if (waitsEnded_ || open_.load() + waiting_ >= most) return;
    ++waiting_;
    const bool got = handedOver_.wait_for(lock, kThreadWaits, [&] { return !handed_.empty() || waitsEnded_; });
    --waiting_;
    if (!got || handed_.empty()) return;
    w = std::move(handed_.front());
    handed_.pop_front();
  }
}

void HttpServer::serveConn(int fd, std::shared_ptr<TrackedConn> tracked, std::string remote) {
  tcp::socket sock(ioContext());
  boost::system::error_code ec;
  if (!adopt(fd, sock)) {
    tracked->MarkClosed();
    clientEnded(tracked->Client(), false);
    open_.fetch_sub(1);
    return;
  }
  const bool registered = opts_.tracked && tracker_.Add(tracked);
  if (opts_.tracked && !registered) tracked->Shutdown();  // the server is stopping

  const std::string host = util::PeerHost(remote);
  {
    Buffer buffer;
    for (bool first = true;; first = false) {
      if (!serveRequest(sock, buffer, *tracked, first, remote, host)) break;
    }
  }

  if (registered) tracker_.Remove(tracked);
  tracked->MarkClosed();
  sock.close(ec);
  const bool closedForRoom = tracked->ClosedToMakeRoom();
  if (closedForRoom) idleClosing_.fetch_sub(1);
  clientEnded(tracked->Client(), closedForRoom);
  open_.fetch_sub(1);
}

bool HttpServer::serveRequest(tcp::socket& sock, Buffer& buffer, TrackedConn& conn, bool first,
                              const std::string& remote, const std::string& host) {
  BodyClaim held(bodies_, conn.Client(), &conn);  // declared first: given back after the body is freed
  Parser parser;
  parser.header_limit(opts_.maxHeaderBytes);
  // The declared length is checked below, after the admission.
  parser.body_limit(std::numeric_limits<std::uint64_t>::max());
  if (!readHeader(sock, buffer, parser, conn, first)) return false;

  const auto& head = parser.get();
  Request req;
  req.method = std::string(head.method_string());
  req.target = std::string(head.target());
  std::string_view target = req.target;
  if (target.rfind("http://", 0) == 0 || target.rfind("https://", 0) == 0) {
    std::size_t slash = target.find('/', target.find("//") + 2);
    target = slash == std::string_view::npos ? std::string_view("/") : target.substr(slash);
  }
  std::size_t q = target.find('?');
  if (q != std::string_view::npos) req.rawQuery = std::string(target.substr(q + 1));
  req.rawPath = std::string(target.substr(0, q));
  if (!util::PercentDecode(target.substr(0, q), &req.path) || req.path.empty() || req.path[0] != '/' ||
      req.path.find('\0') != std::string::npos) {
    conn.ClearDeadline();
    plainReply(sock, 400, "400 Bad Request");
    return false;
  }
  for (const auto& f : head) req.headers.Add(std::string(f.name_string()), std::string(f.value()));
  req.remoteAddr = remote;

  // Every line of this request goes through the request limiter, per client and kind.
  util::log::LimitScope scope(requestLog_, host, util::log::LimitScope::Mode::kRequest);
  connWriter w(sock, req.method == "HEAD", head.keep_alive(), head.version());
  const bool bodyPending = !parser.is_done();

  if (opts_.admit && !opts_.admit(w, req)) {
    conn.ClearDeadline();
    if (!bodyPending) {
      w.Finish();
      return w.KeepAlive();
    }
    w.CloseAfter();  // the body is not read
    w.Finish();
    lingerClose(sock);
    return false;
  }

  // A body on GET or HEAD means nothing to its handler: it is not read (nor
  // held), and the connection closes after the answer.
  const bool bodyIgnored = bodyPending && (req.method == "GET" || req.method == "HEAD");
  if (bodyIgnored) {
    w.CloseAfter();
  } else if (bodyPending) {
    const boost::optional<std::uint64_t> declared = parser.content_length();
    if (declared && *declared > opts_.maxBodyBytes) {
      req.bodyError = std::string(kBodyTooLarge);
    } else {
      // A declared length that finds no room (a small body: within its
      // time to wait) is refused before it is read; otherwise the body takes
      // its bytes as they arrive.
      const std::size_t length = declared ? static_cast<std::size_t>(*declared) : 0;
      bool room = !declared || held.Fits(length) || (held.MayWait(length) && held.FitsWaiting(length));
      boost::system::error_code ec;
      // From here until it is whole the body keeps the server waiting: the
      // tracker cuts it off once it stalls, or to make room.
      if (room && conn.MarkBody(std::chrono::steady_clock::now())) {
        parser.get().body().claim = &held;
        parser.get().body().conn = &conn;
        parser.body_limit(opts_.maxBodyBytes);
        if (EqualFold(std::string(head[http::field::expect]), "100-continue") && head.version() >= 11) {
          asio::write(sock, asio::buffer("HTTP/1.1 100 Continue\r\n\r\n", 25), ec);
        }
        if (!ec) http::read(sock, buffer, parser, ec);
        room = held.Refused() == BodyRoom::Refusal::kNone;
      }
      if (!conn.MarkBusy()) {
        // Cut off (stalled, overdue, too slow for its room or closed to make
        // room) before the body was whole.
        conn.ClearDeadline();
        if (conn.SlowBodyCut()) {
          util::Logf("web: {}: request body from {} came slower than {} bytes a second ({} bytes read): cut off "
                     "to make room for another",
                     name_, remote, opts_.minBodyRate, parser.get().body().data.size());
        }
        timeoutReply(sock);
        return false;
      }
      if (!room) {
        conn.ClearDeadline();
        const std::size_t want = declared ? length : held.Wanted();
        const char* kind = opts_.largeBodyBytes > 0 && want > opts_.largeBodyBytes ? "a large body" : "a body";
        if (held.Refused() == BodyRoom::Refusal::kServerFull) {
          util::Logf("web: {}: request bodies of {} bytes held, the most allowed: refusing {} of {} bytes from {}",
                     name_, held.HeldByBound(), kind, want, remote);
        } else {
          util::Logf("web: {}: request bodies of {} bytes held for {}, the most one client may hold: refusing {} of "
                     "{} bytes from {}",
                     name_, held.HeldByBound(), held.Client(), kind, want, remote);
        }
        w.CloseAfter();
        HttpError(w, "503 Service Unavailable", 503);
        w.Finish();
        lingerClose(sock);
        return false;
      }
      if (ec == http::error::body_limit) {
        req.bodyError = std::string(kBodyTooLarge);
      } else if (malformed(ec)) {
        req.bodyError = "http: malformed request body: " + ec.message();
      } else if (ec) {
        conn.ClearDeadline();
        return false;  // cut off or broken: nobody to answer
      } else {
        req.body = std::move(parser.get().body().data);
      }
    }
  }
  conn.ClearDeadline();  // the client's part is read: the request's time no longer runs
  if (!req.bodyError.empty()) w.CloseAfter();

  try {
    handler_(w, req);
  } catch (const std::exception& e) {  // a handler fault ends this connection, not the server
    util::Logf("web: request {} {} failed: {}", req.method, req.path, e.what());
    return false;
  }
  w.Finish();
  if (!req.bodyError.empty() || bodyIgnored || w.Cut()) {
    lingerClose(sock);
    return false;
  }
  return w.KeepAlive();
}

bool HttpServer::readHeader(tcp::socket& sock, Buffer& buffer, Parser& parser, TrackedConn& conn, bool first) {
  using clock = std::chrono::steady_clock;
  const bool timed = opts_.tracked && opts_.requestTime.count() > 0;
  const bool idleTimed = opts_.tracked && opts_.idleTime.count() > 0;
  if (buffer.size() == 0) {
    // Idle until the request's first byte: the tracker may close the
    // connection to make room, or once it has waited its time.
    const clock::time_point since = clock::now();
    conn.MarkIdle(since);
    if (first && timed) {
      conn.SetDeadline(since + opts_.requestTime);
    } else if (!first && idleTimed) {
      conn.SetDeadline(since + opts_.idleTime);
    } else {
      conn.ClearDeadline();
    }
    pollfd p{sock.native_handle(), POLLIN, 0};
    while (::poll(&p, 1, -1) < 0 && errno == EINTR) {
    }
    // Until the header is whole the connection may still be closed to make
    // room, or once it has taken the header time.
    conn.MarkHeader(clock::now());
    if (!first) {
      if (timed) {
        conn.SetDeadline(clock::now() + opts_.requestTime);
      } else {
        conn.ClearDeadline();
      }
    }
  } else {
    conn.MarkHeader(clock::now());
    if (timed) conn.SetDeadline(clock::now() + opts_.requestTime);
  }
  boost::system::error_code ec;
  http::read_header(sock, buffer, parser, ec);
  if (ec) {
    conn.ClearDeadline();
    if (conn.Cut()) {
      timeoutReply(sock);
    } else {
      replyToReadError(sock, ec);
    }
    return false;
  }
  // Cut off just as its header was complete (an idle connection closed to
  // make room: nobody to answer).
  if (!conn.MarkBusy()) {
    conn.ClearDeadline();
    if (conn.Cut()) timeoutReply(sock);
    return false;
  }
  return true;
}

}  // namespace httpd
