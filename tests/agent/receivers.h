// Local stand-ins for korvane-server and the cloud metadata services in the
// agent tests: a UDP receiver that keeps every datagram and a small HTTP
// server that records requests and answers them from a handler. Both listen
// on 127.0.0.1 only, at a port of the kernel's choice (tests/common/net.h);
// the HTTP server's accept loop is the kit's FakePeer.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "../common/datagram.h"
#include "../common/fake_peer.h"
#include "../common/net.h"

namespace agent_test {

using korvane_test::Datagram;
using korvane_test::DecodeDatagram;

class UdpReceiver {
 public:
  UdpReceiver();
  ~UdpReceiver();
  int Port() const { return socket_.Port(); }
  std::vector<Datagram> Received() const;
  // Waits until pred holds for the received list or the time is up.
  bool WaitFor(const std::function<bool(const std::vector<Datagram>&)>& pred, std::chrono::milliseconds limit) const;

 private:
  korvane_test::LoopbackSocket socket_ = korvane_test::LoopbackSocket::Udp();
  std::atomic<bool> stop_{false};
  std::thread thread_;
  mutable std::mutex mu_;
  std::vector<Datagram> received_;  // guarded by mu_
};

struct HttpRequest {
  std::string method, path, body;
  std::map<std::string, std::string> headers;  // names in lower case
};
struct HttpAnswer {
  int status = 200;
  std::string reason = "OK";
  std::string body;
  std::chrono::milliseconds delay{0};
  bool hang_up = false;  // close the connection without an answer
};

class HttpReceiver {
 public:
  explicit HttpReceiver(std::function<HttpAnswer(const HttpRequest&)> handler);
  int Port() const { return peer_.Port(); }
  std::vector<HttpRequest> Requests() const;
  bool WaitFor(const std::function<bool(const std::vector<HttpRequest>&)>& pred,
               std::chrono::milliseconds limit) const;

 private:
  void serve(int conn);

  std::function<HttpAnswer(const HttpRequest&)> handler_;
  mutable std::mutex mu_;
  std::vector<HttpRequest> requests_;  // guarded by mu_
  korvane_test::FakePeer peer_;        // last: stopped before the rest goes
};

}  // namespace agent_test
