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
#include <ctime>
#include <system_error>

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
// whose handler set Content-Length, as it comes).
class connWriter final : public ResponseWriter {
 public:
  connWriter(tcp::socket& sock, bool head, bool keepAlive, unsigned version)
      : sock_(sock), head_(head), keepAlive_(keepAlive), version_(version) {}

  Headers& Header() override { return hdr_; }

  void WriteHeader(int status) override {
    if (status_ == 0) status_ = status;
  }

  WriteResult Write(std::string_view data) override {
    if (status_ == 0) status_ = 200;
    if (err_) return {0, err_};
    if (!BodyAllowed(status_) || head_) return {data.size(), {}};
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

  // Completes the reply after the handler returned.
  void Finish() {
    if (status_ == 0) status_ = 200;
    if (err_) return;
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
  Headers hdr_;
  int status_ = 0;
  bool headerSent_ = false;
  bool chunked_ = false;
  std::string buf_;
  util::Error err_;
};

// A reply written before any handler runs (parse failures, oversize requests).
void plainReply(tcp::socket& sock, int status, std::string_view text) {
  connWriter w(sock, false, false, 11);
  HttpError(w, text, status);
  w.Finish();
}

// Answers a request that could not be read, when the peer is still there to hear it.
void replyToReadError(tcp::socket& sock, const boost::system::error_code& ec) {
  if (ec == http::error::header_limit) {
    plainReply(sock, 431, "431 Request Header Fields Too Large");
  } else if (ec == http::error::body_limit) {
    plainReply(sock, 413, "413 Request Entity Too Large");
  } else if (ec.category() == boost::beast::http::make_error_code(http::error::bad_target).category() &&
             ec != http::error::end_of_stream && ec != http::error::partial_message) {
    plainReply(sock, 400, "400 Bad Request");
  }
}

}  // namespace

// How often the tracker looks for requests past their time: a tenth of the
// limit, between 10 ms and a second.
std::chrono::milliseconds scanPeriod(const ServerOptions& o) {
  if (!o.tracked || o.requestTime.count() == 0) return std::chrono::milliseconds(0);
  return std::clamp(o.requestTime / 10, std::chrono::milliseconds(10), std::chrono::milliseconds(1000));
}

util::log::RateLimiter::Options oncePerMinute() {
  util::log::RateLimiter::Options o;
  o.burst = 1;
  o.total = 1;
  o.period = std::chrono::minutes(1);
  return o;
}

HttpServer::HttpServer(std::string name, Handler handler, ServerOptions opts)
    : name_(std::move(name)),
      handler_(std::move(handler)),
      opts_(opts),
      tracker_(scanPeriod(opts)),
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

void HttpServer::dispatch(int fd, const std::string& remote) {
  if (opts_.maxConns > 0 && open_.load() >= opts_.maxConns) {
    ::close(fd);
    refusedLog_.Printf("", "web: {}: {} connections open, the most allowed: refusing new connections", name_,
                       opts_.maxConns);
    return;
  }
  int one = 1;
  int period = 180;
  ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &period, sizeof period);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &period, sizeof period);
  open_.fetch_add(1);
  try {
    std::thread([self = shared_from_this(), fd, remote] { self->serveConn(fd, remote); }).detach();
  } catch (const std::system_error& e) {  // no thread to spare: refuse this connection, keep accepting
    open_.fetch_sub(1);
    ::close(fd);
    refusedLog_.Printf("", "web: {}: cannot serve connection: {}", name_, e.what());
  }
}

void HttpServer::serveConn(int fd, std::string remote) {
  auto tracked = std::make_shared<TrackedConn>(fd);
  tcp::socket sock(ioContext());
  boost::system::error_code ec;
  sockaddr_storage local{};
  socklen_t localLen = sizeof local;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &localLen);
  sock.assign(local.ss_family == AF_INET6 ? tcp::v6() : tcp::v4(), fd, ec);
  if (ec) {
    ::close(fd);
    return;
  }
  const bool registered = opts_.tracked && tracker_.Add(tracked);
  if (opts_.tracked && !registered) tracked->Shutdown();  // the server is stopping

  boost::beast::flat_buffer buffer;
  for (bool first = true;; first = false) {
    http::request_parser<http::string_body> parser;
    parser.header_limit(opts_.maxHeaderBytes);
    parser.body_limit(opts_.maxBodyBytes);
    if (!readRequest(sock, buffer, parser, *tracked, first)) break;

    http::request<http::string_body> msg = parser.release();
    Request req;
    req.method = std::string(msg.method_string());
    req.target = std::string(msg.target());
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
      plainReply(sock, 400, "400 Bad Request");
      break;
    }
    for (const auto& f : msg) req.headers.Add(std::string(f.name_string()), std::string(f.value()));
    req.body = std::move(msg.body());
    req.remoteAddr = remote;

    connWriter w(sock, req.method == "HEAD", msg.keep_alive(), msg.version());
    try {
      handler_(w, req);
    } catch (const std::exception& e) {  // a handler fault ends this connection, not the server
      util::Logf("web: request {} {} failed: {}", req.method, req.path, e.what());
      break;
    }
    w.Finish();
    if (!w.KeepAlive()) break;
  }

  if (registered) tracker_.Remove(tracked);
  tracked->MarkClosed();
  sock.close(ec);
  open_.fetch_sub(1);
}

bool HttpServer::readRequest(tcp::socket& sock, boost::beast::flat_buffer& buffer,
                             http::request_parser<http::string_body>& parser, TrackedConn& conn, bool first) {
  const bool timed = opts_.tracked && opts_.requestTime.count() > 0;
  if (timed) {
    if (!first && buffer.size() == 0) {
      // Idle between requests: no limit, until the next request's first byte.
      pollfd p{sock.native_handle(), POLLIN, 0};
      while (::poll(&p, 1, -1) < 0 && errno == EINTR) {
      }
    }
    conn.SetDeadline(std::chrono::steady_clock::now() + opts_.requestTime);
  }
  boost::system::error_code ec;
  http::read_header(sock, buffer, parser, ec);
  if (!ec && EqualFold(std::string(parser.get()[http::field::expect]), "100-continue") &&
      parser.get().version() >= 11) {
    asio::write(sock, asio::buffer("HTTP/1.1 100 Continue\r\n\r\n", 25), ec);
    if (ec) return false;
  }
  if (!ec) http::read(sock, buffer, parser, ec);
  if (timed) conn.ClearDeadline();
  if (ec) {
    replyToReadError(sock, ec);
    return false;
  }
  return true;
}

}  // namespace httpd
