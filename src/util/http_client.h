// util::http: the one HTTP client layer of both programs, on libcurl. The
// service monitors, the notifiers and the cloud fetcher of korvane-server,
// and korvane-agent's reports and cloud metadata queries, make every
// outgoing HTTP request through it.
//
// A Client holds settings only; every request gets a libcurl handle of its
// own, made and freed inside Do, so no connection is ever reused (keep-alive
// is off, each request says "Connection: close") and one Client may be used
// by any number of threads at once. A Session is the one exception, for a
// batch of requests that one thread makes in turn: it keeps the connections
// its servers leave open for its next requests, until it goes.
//
//   util::http::ClientOptions o;            // 5 s overall, 5 s connect, TLS verified
//   o.follow_redirects = true;
//   util::http::Client client(o);
//   util::http::Request req{.url = "https://127.0.0.1:8443/status"};
//   util::http::Response resp;
//   if (util::Error e = client.Do(req, &resp)) ...   // transport failure
//   resp.status, resp.status_text ("503 Service Unavailable"), resp.body, resp.final_url
//
// What every request does, whatever the options:
// - GlobalInit (libcurl's global start-up) must have run once, before any
//   thread of the process was started: each program's main calls it first.
// - No signals (CURLOPT_NOSIGNAL), no proxy (the proxy environment variables
//   are ignored), HTTP/1.1, only the schemes http and https, also after a
//   redirect; a URL without a scheme is refused. No compression is asked for.
// - Time limits: `timeout` for the whole exchange (connection, TLS handshake,
//   redirects, headers and body), `connect_timeout` for each connection with
//   its TLS handshake. Every wait of a request is bounded by them.
// - TLS: the server's certificate and host name are verified against the
//   system's CA store, or only against `ca_file` when set; `verify_tls =
//   false` turns verification off for that client.
// - The request: method (any HTTP token; HEAD asks for no body), headers in
//   the order given (a name given twice is sent twice; CR, LF or NUL in a
//   header refuse the request), body (sent with its Content-Length, no body
//   when empty unless `send_empty_body`); basic authentication from the
//   Request's user and password, or from the URL's user-info.
// - A `unix_socket` path sends the request over that unix socket; the URL
//   then only gives the path, query and Host header.
// - The response: final status and status text, the body (at most
//   `max_body` bytes: a longer one fails the request, or with `cut_long_body`
//   is cut to its first `max_body` bytes and the reading stops there, which
//   is no error), or only its byte count when the request says
//   `discard_body`; the final URL after
//   redirects; the time until the last response's headers had arrived.
//
// Errors are values: `<Method> "<url>": <libcurl's text>`, for example
// Get "http://127.0.0.1:1/x": Couldn't connect to server. The URL in an
// error text, in final_url and everything this layer returns never holds
// the user-info (user:password@) of the URL, and the password is removed
// from libcurl's text should it ever appear there.
//
// Every function is safe on any thread, GlobalInit excepted.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/error.h"

namespace util::http {

// libcurl's global start-up; call once from main before any thread starts.
// Later calls do nothing. Returns libcurl's error when it fails.
util::Error GlobalInit();

// Frees what the TLS library keeps for the calling thread (its random
// generators and error queue), which the thread's exit would free only
// later. A short-lived thread that made requests calls it last, before it
// tells anyone it is done: whoever then ends the process finds nothing of it
// still in use (LeakSanitizer saw that state as leaked in a test process
// that ended while a sender thread was still exiting).
void ReleaseThreadState();

struct ClientOptions {
  std::chrono::milliseconds timeout{5000};          // the whole exchange
  std::chrono::milliseconds connect_timeout{5000};  // each connection with its TLS handshake
  bool follow_redirects = true;
  long max_redirects = 10;    // a longer chain fails the request
  bool verify_tls = true;     // verify the server's certificate and host name
  std::string ca_file;        // PEM file of trusted CAs instead of the system store
  std::string unix_socket;    // send every request over this unix socket
  std::size_t max_body = 64u << 20;  // longest body kept (discard_body: counted only)
  bool cut_long_body = false;  // a longer body is cut to max_body bytes instead of failing
};

using Header = std::pair<std::string, std::string>;

struct Request {
  std::string method = "GET";
  std::string url;
  std::vector<Header> headers;  // in order; a name may repeat
  std::string body;
  bool send_empty_body = false;  // send an empty body with Content-Length: 0
  std::string user;              // basic authentication when user is not empty
  std::string password;
  bool discard_body = false;     // count the body's bytes, keep none
};

struct Response {
  long status = 0;
  std::string status_text;        // "200 OK": the code and the reason phrase
  std::string body;               // empty when the request discarded it
  std::size_t body_bytes = 0;     // bytes of the body received
  std::string final_url;          // after redirects, without user-info
  std::chrono::nanoseconds header_time{0};  // from the start of Do to the last response's headers
  std::vector<Header> headers;    // of the last response
};

class Client {
 public:
  Client() = default;
  explicit Client(ClientOptions opts) : opts_(std::move(opts)) {}

  // One request; a transport failure, a time-out, a refused request or a
  // body over the limit is an error (out then holds what had arrived). Any
  // status counts as a response.
  util::Error Do(const Request& req, Response* out) const;
  util::Error Get(const std::string& url, Response* out) const;

  const ClientOptions& Options() const { return opts_; }

 private:
  ClientOptions opts_;
};

// A Client that keeps connections for one thread's batch of requests: a
// connection the server leaves open is used again by the next request to
// the same scheme, host and port (one TCP and TLS handshake for the batch),
// and a request asks for "Connection: close" only when it carries that
// header itself, as the last of a batch should. The connections still open
// are closed when the Session is destroyed. Everything else is as for
// Client. One thread at a time.
class Session {
 public:
  explicit Session(ClientOptions opts = {});
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  util::Error Do(const Request& req, Response* out);
  const ClientOptions& Options() const { return opts_; }

 private:
  ClientOptions opts_;
  void* share_ = nullptr;  // the libcurl share of the connection cache; absent when it could not be made
};

// url without its user-info ("http://u:p@h/x" -> "http://h/x"); a text that
// does not parse as a URL loses everything before an '@' that precedes the
// first '/' after "//", so no password survives either way.
std::string RedactUrl(std::string_view url);

}  // namespace util::http
