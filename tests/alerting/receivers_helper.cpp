/*
 * Builds the local peers declared in receivers.h. TestCA::Make runs openssl three times to produce
 * a CA and a server certificate signed by it. Receiver parses HTTP/1.1 requests from each accepted
 * connection, over TLS when it holds an SSL_CTX, records them under a mutex and writes back the
 * handler's Reply. SmtpServer forks and execs a Python script, then waits for a ready file that
 * names its port. Mails rereads the server's JSON-lines file on every call, so WaitForMails simply
 * polls it, and Decode splits a raw mail at its first blank line and base64-decodes the subject's
 * encoded word and the body.
 */
#include "receivers.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "../common/wait.h"
#include "util/base64.h"
#include "util/json.h"

namespace alerting_test {

namespace {

// Both stdout and stderr of the command are appended to log, so all three openssl steps build up
// one file that Make hands back on failure; the result is std::system's raw status, nonzero on any
// failure.
int run(const std::string& command, const std::string& log) { return std::system((command + " >>" + log + " 2>&1").c_str()); }

// The cast through unsigned char keeps bytes above 127 from reaching tolower as negative values,
// which is undefined behaviour.
std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace

bool TestCA::Make(const std::string& dir, std::string* err) {
  caCert = dir + "/ca.crt";
  serverCert = dir + "/server.crt";
  serverKey = dir + "/server.key";
  const std::string log = dir + "/openssl.log";
  const std::string ext = dir + "/server.ext";
  WriteFile(ext, "subjectAltName=IP:127.0.0.1,DNS:localhost\nbasicConstraints=CA:FALSE\n");
  const std::string ossl = "/usr/bin/openssl";
  // The order is required: each step reads files the one before wrote (CA key and self-signed
  // certificate, then server key and CSR, then the CA signing that CSR).
  const std::vector<std::string> steps = {
      ossl + " req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout " + dir + "/ca.key -out " +
          caCert + " -days 2 -subj '/CN=Korvane Test CA'",
      ossl + " req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout " + serverKey + " -out " + dir +
          "/server.csr -subj '/CN=127.0.0.1'",
      ossl + " x509 -req -in " + dir + "/server.csr -CA " + caCert + " -CAkey " + dir + "/ca.key -CAcreateserial -out " +
          serverCert + " -days 2 -extfile " + ext,
  };
  // Stops at the first failing step; the error carries the whole log, so output of earlier steps
  // that succeeded appears too.
  for (const auto& s : steps) {
    if (run(s, log) != 0) {
      *err = "openssl failed: " + ReadFile(log);
      return false;
    }
  }
  return true;
}

// An absent header gives "", the same as a header present with an empty value; with a repeated
// header, multimap::find returns one of the equal entries.
std::string Request::Header(const std::string& lowerName) const {
  auto it = headers.find(lowerName);
  return it == headers.end() ? "" : it->second;
}

// ---- Receiver ----

namespace {

// One connection's reads and writes, over TLS or not.
struct Conn {
  int fd;
  SSL* ssl = nullptr;
  // A result of 0 or less means close, error, or the receive timeout set in serve; callers treat
  // all of these alike as the end of the connection.
  int read(char* buf, int n) { return ssl ? SSL_read(ssl, buf, n) : static_cast<int>(::recv(fd, buf, n, 0)); }
  // Loops because a single send may write fewer bytes than asked. MSG_NOSIGNAL stops a client that
  // already closed from raising SIGPIPE in the test process.
  bool write(const std::string& s) {
    std::size_t done = 0;
    while (done < s.size()) {
      const int n = ssl ? SSL_write(ssl, s.data() + done, static_cast<int>(s.size() - done))
                        : static_cast<int>(::send(fd, s.data() + done, s.size() - done, MSG_NOSIGNAL));
      if (n <= 0) return false;
      done += static_cast<std::size_t>(n);
    }
    return true;
  }
};

// Reads until the blank line that ends the head, parses the request line and headers, then reads
// until the body holds Content-Length bytes. Bytes that arrived with the head start the body.
// Without Content-Length, length stays 0 and the body is whatever came with the head. Returns
// false if the connection ends or times out first.
bool readRequest(Conn& c, Request* req) {
  std::string data;
  char buf[4096];
  std::size_t headEnd = std::string::npos;
  while ((headEnd = data.find("\r\n\r\n")) == std::string::npos) {
    const int n = c.read(buf, sizeof buf);
    if (n <= 0) return false;
    data.append(buf, static_cast<std::size_t>(n));
  }
  std::istringstream head(data.substr(0, headEnd));
  std::string line;
  std::getline(head, line);
  std::istringstream first(line);
  std::string version;
  // A line such as "POST /hook HTTP/1.1" splits at whitespace; the version is read only to be
  // dropped.
  first >> req->method >> req->target >> version;
  std::size_t length = 0;
  while (std::getline(head, line)) {
    // getline splits at LF alone, so the CR of each CRLF is stripped here.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const std::size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string name = lower(line.substr(0, colon));
    std::string value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.erase(0, 1);
    if (name == "content-length") length = std::stoul(value);
    req->headers.emplace(name, value);
  }
  req->body = data.substr(headEnd + 4);
  while (req->body.size() < length) {
    const int n = c.read(buf, sizeof buf);
    if (n <= 0) return false;
    req->body.append(buf, static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

// One SSL_CTX is shared by all connections; serve makes a separate SSL object per connection from
// it.
Receiver::Receiver(Handler handler, const TestCA* ca) : handler_(std::move(handler)) {
  if (ca) {
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    SSL_CTX_use_certificate_chain_file(ctx, ca->serverCert.c_str());
    SSL_CTX_use_PrivateKey_file(ctx, ca->serverKey.c_str(), SSL_FILETYPE_PEM);
    ctx_ = ctx;
  }
  // ctx_ is set before the accept loop starts, so every serve call sees the final choice between
  // TLS and plain HTTP.
  if (!peer_.StartTcp([this](int fd) { serve(fd); })) throw std::runtime_error("no loopback socket for the receiver");
}

// The peer is stopped before the context is freed, since serve reads ctx_ for each new connection.
Receiver::~Receiver() {
  peer_.Stop();
  if (ctx_) SSL_CTX_free(static_cast<SSL_CTX*>(ctx_));
}

std::string Receiver::Url(const std::string& path) const {
  return std::string(ctx_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(Port()) + path;
}

std::vector<Request> Receiver::Requests() const {
  // Returns a copy taken under the lock, so callers can iterate it while serve keeps appending.
  std::lock_guard lock(mu_);
  return requests_;
}

bool Receiver::WaitFor(std::size_t n, std::chrono::milliseconds limit) const {
  // Each poll copies the whole request list; the result is WaitUntil's, true once n requests are
  // recorded within limit.
  return korvane_test::WaitUntil([&] { return Requests().size() >= n; }, limit);
}

void Receiver::serve(int fd) {
  // The counter is atomic so that concurrent serve calls get distinct numbers, starting at 1.
  const int connection = ++accepted_;
  // Five-second send and receive timeouts bound how long a silent client can hold a serve call:
  // the blocked read or write fails and ends the loop.
  timeval tv{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  Conn c{fd};
  if (ctx_) {
    c.ssl = SSL_new(static_cast<SSL_CTX*>(ctx_));
    SSL_set_fd(c.ssl, fd);
    if (SSL_accept(c.ssl) != 1) {
      SSL_free(c.ssl);
      return;
    }
  }
  for (bool open = true; open && !peer_.Stopping();) {
    Request req;
    req.connection = connection;
    if (!readRequest(c, &req)) break;
    {
      std::lock_guard lock(mu_);
      // A request is recorded before the handler runs, so WaitFor can see it while its reply is
      // still delayed or not yet written.
      requests_.push_back(req);
    }
    // Compares case-insensitively, so "Close" also ends the connection after this reply.
    open = lower(req.Header("connection")) != "close";
    Reply r = handler_(req);
    if (r.delay.count() > 0) peer_.Pause(r.delay);
    std::string out = "HTTP/1.1 " + std::to_string(r.status) + " " + r.reason + "\r\n";
    for (const auto& [k, v] : r.headers) out += k + ": " + v + "\r\n";
    // Content-Length always comes from the body, so handlers need not set it; "Connection: close"
    // is added exactly when the request asked for it.
    out += "Content-Length: " + std::to_string(r.body.size()) + "\r\n" + (open ? "" : "Connection: close\r\n") +
           "\r\n" + r.body;
    if (!c.write(out)) break;
  }
  // TLS connections send a shutdown alert before their SSL object is freed.
  if (c.ssl) {
    SSL_shutdown(c.ssl);
    SSL_free(c.ssl);
  }
}

// ---- SMTP server ----

bool SmtpServer::Start(const Options& opts, const TestCA& ca, const std::string& dir, std::string* err) {
  // Reset first so that a failed start leaves Port() at 0.
  port_ = 0;
  mailsFile_ = dir + "/mails.jsonl";
  const std::string ready = dir + "/smtp.ready";
  const std::string log = dir + "/smtp.log";
  const char* mode = opts.mode == Mode::kPlain ? "plain" : opts.mode == Mode::kStartTls ? "starttls" : "tls";
  std::vector<std::string> args = {"/usr/bin/python3",
                                   std::string(KORVANE_TEST_DATA) + "/smtp_server.py",
                                   "--mode", mode,
                                   "--cert", ca.serverCert,
                                   "--key", ca.serverKey,
                                   "--user", opts.user,
                                   "--password", opts.password,
                                   "--mails", mailsFile_,
                                   "--ready", ready};
  if (!opts.offerAuth) args.push_back("--no-auth");
  if (!opts.rejectData.empty()) args.insert(args.end(), {"--reject-data", opts.rejectData});
  if (!opts.hangAt.empty()) args.insert(args.end(), {"--hang-at", opts.hangAt});
  pid_ = ::fork();
  // Child: stdout and stderr go to the log, then exec; _exit(127) when exec fails keeps the child
  // from returning into the test code or running the parent's exit handlers.
  if (pid_ == 0) {
    const int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ::dup2(out, 1);
    ::dup2(out, 2);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  // The server writes "ready <port>" once it accepts connections.
  bool ended = false;
  // Polls until the child has exited (reaped through WNOHANG) or has created the ready file;
  // WaitUntil's result is not used, the checks below decide.
  korvane_test::WaitUntil([&] {
    ended = ::waitpid(pid_, nullptr, WNOHANG) == pid_;
    return ended || std::filesystem::exists(ready);
  });
  // Clears pid_ because the child is already reaped and must not be signalled by Stop.
  if (ended) pid_ = -1;
  const std::string said = ReadFile(ready);
  // "ready 40123" gives port 40123; a file that is missing, partly written or not numeric leaves
  // port_ at 0 and takes the failure path.
  if (!ended && said.rfind("ready ", 0) == 0) port_ = std::atoi(said.c_str() + 6);
  if (port_ > 0) return true;
  *err = "smtp server did not start: " + ReadFile(log);
  // Also kills a child that is running but never reported ready.
  Stop();
  return false;
}

// SIGTERM, then polls every 10 ms for up to 5 s, then SIGKILL and a blocking wait, so the child is
// always reaped. pid_ ends at -1, which makes repeated calls, including the destructor's, return
// at once.
void SmtpServer::Stop() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (std::chrono::steady_clock::now() < end) {
    if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
      pid_ = -1;
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
  pid_ = -1;
}

std::vector<Mail> SmtpServer::Mails() const {
  std::vector<Mail> out;
  std::istringstream in(ReadFile(mailsFile_));
  std::string line;
  // Lines that fail to parse, such as one still being written, or that are not objects or do not
  // decode into Mail through its Fields, are skipped.
  while (std::getline(in, line)) {
    util::json::Document doc;
    if (util::json::Parse(line, &doc) || !doc.Root().IsObject()) continue;
    Mail m;
    if (util::json::DecodeValue(doc.Root(), &m)) continue;
    out.push_back(std::move(m));
  }
  return out;
}

bool SmtpServer::WaitForMails(std::size_t n, std::chrono::milliseconds limit) const {
  return korvane_test::WaitUntil([&] { return Mails().size() >= n; }, limit);
}

namespace {

// Line breaks are removed because encoders wrap base64 text; a decoding error gives "".
std::string unbase64(std::string text) {
  text.erase(std::remove_if(text.begin(), text.end(), [](char c) { return c == '\r' || c == '\n'; }), text.end());
  std::string out;
  if (util::Base64Decode(text, &out)) return "";
  return out;
}

}  // namespace

// With no blank line, the whole data counts as the head and the body stays empty.
DecodedMail Decode(const std::string& data) {
  DecodedMail m;
  const std::size_t end = data.find("\r\n\r\n");
  std::istringstream head(data.substr(0, end));
  std::string line;
  while (std::getline(head, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // Only "name: value" lines count, so folded continuation lines are dropped; for a repeated
    // header the last one wins.
    const std::size_t colon = line.find(": ");
    if (colon != std::string::npos) m.headers[line.substr(0, colon)] = line.substr(colon + 2);
  }
  const std::string subject = m.headers["Subject"];
  const std::string prefix = "=?UTF-8?B?";
  // For "=?UTF-8?B?<b64>?=", the 10-character prefix and the final 2 characters are cut off before
  // decoding; the size check keeps that length from going negative. Any other subject leaves
  // subject empty.
  if (subject.rfind(prefix, 0) == 0 && subject.size() >= prefix.size() + 2) {
    m.subject = unbase64(subject.substr(prefix.size(), subject.size() - prefix.size() - 2));
  }
  if (end != std::string::npos) m.body = unbase64(data.substr(end + 4));
  return m;
}

}  // namespace alerting_test
