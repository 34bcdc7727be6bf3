// Local peers for the alerting tests: a test CA made with the openssl
// command, an HTTPS (or plain HTTP) receiver that records every request and
// answers from a handler in place of the chat and paging services, and the
// SMTP server of Debian's python3-aiosmtpd in plain, STARTTLS and TLS-wrapper
// modes. Everything listens on 127.0.0.1 only, at ports of the kernel's
// choice, and is stopped by its owner. Temporary folders and the receiver's
// accept loop come from the shared kit (tests/common).
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "../common/fake_peer.h"
#include "../common/temp_tree.h"

namespace alerting_test {

using korvane_test::ReadFile;
using korvane_test::WriteFile;
using TempDir = korvane_test::TempTree;

// A CA and a server certificate (for 127.0.0.1 and localhost) signed by it,
// as PEM files in dir.
struct TestCA {
  std::string caCert, serverCert, serverKey;
  // Makes the files; false with the reason in *err when openssl fails.
  bool Make(const std::string& dir, std::string* err);
};

struct Request {
  std::string method, target, body;
  std::multimap<std::string, std::string> headers;  // names in lower case
  int connection = 0;  // the connection it came on: 1, 2, ... in the order accepted
  std::string Header(const std::string& lowerName) const;
};

struct Reply {
  Reply() = default;
  Reply(int s, std::string r, std::string b = "", std::vector<std::pair<std::string, std::string>> h = {})
      : status(s), reason(std::move(r)), body(std::move(b)), headers(std::move(h)) {}

  int status = 200;
  std::string reason = "OK";
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
  std::chrono::milliseconds delay{0};  // before answering
};

// Answers every request with the handler's reply. A connection stays open for
// further requests until a request says "Connection: close" (every reply to
// such a request says so too) or the client closes it. With a CA it speaks
// HTTPS with the CA's server certificate, else plain HTTP.
class Receiver {
 public:
  using Handler = std::function<Reply(const Request&)>;
  Receiver(Handler handler, const TestCA* ca);
  ~Receiver();
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;

  int Port() const { return peer_.Port(); }
  // "https://127.0.0.1:<port>" + path.
  std::string Url(const std::string& path = "") const;
  std::vector<Request> Requests() const;
  // Waits until at least n requests have arrived.
  bool WaitFor(std::size_t n, std::chrono::milliseconds limit) const;

 private:
  void serve(int fd);

  Handler handler_;
  void* ctx_ = nullptr;  // SSL_CTX*, absent for plain HTTP
  mutable std::mutex mu_;
  // Guarded by mu_: the requests seen.
  std::vector<Request> requests_;
  std::atomic<int> accepted_{0};  // connections served so far
  korvane_test::FakePeer peer_;    // last: stopped before the rest goes
};

struct Mail {
  std::string from;
  std::vector<std::string> rcpts;
  std::string data;   // as received, lines ended by CR LF
  std::string login;  // the authenticated user, "" without authentication

  // One line of the receiver's mail file.
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("from", s.from);
    v("rcpts", s.rcpts);
    v("data", s.data);
    v("login", s.login);
  }
};

// aiosmtpd started by /usr/bin/python3 with tests/alerting/data/smtp_server.py.
class SmtpServer {
 public:
  enum class Mode { kPlain, kStartTls, kTlsWrapper };
  struct Options {
    Mode mode = Mode::kStartTls;
    std::string user = "alerts", password = "s3cret";  // the accepted credentials
    bool offerAuth = true;
    std::string rejectData;  // a reply such as "554 5.6.0 refused" after the data
    std::string hangAt;      // "MAIL" or "DATA": never answer that command
  };
  ~SmtpServer() { Stop(); }
  bool Start(const Options& opts, const TestCA& ca, const std::string& dir, std::string* err);
  void Stop();
  int Port() const { return port_; }
  std::vector<Mail> Mails() const;
  bool WaitForMails(std::size_t n, std::chrono::milliseconds limit) const;

 private:
  pid_t pid_ = -1;
  int port_ = 0;
  std::string mailsFile_;
};

// A received mail taken apart: its headers, its subject and its body decoded.
struct DecodedMail {
  std::map<std::string, std::string> headers;  // as written
  std::string subject;                         // the encoded word decoded
  std::string body;                            // the base64 body decoded
};
DecodedMail Decode(const std::string& data);

}  // namespace alerting_test
