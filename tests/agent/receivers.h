// Local stand-ins for korvane-server and the cloud metadata services in the
// agent tests: a UDP receiver that keeps every datagram and a small HTTP
// server that records requests and answers them from a handler. Both listen
// on 127.0.0.1 only, on a free port.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace agent_test {

struct Datagram {
  std::string source, metric;
  std::uint64_t at = 0;
  double value = 0;
  std::string bytes;
};
// Decodes a metric datagram; false when it does not follow the layout.
bool DecodeDatagram(const std::string& bytes, Datagram* out);

class UdpReceiver {
 public:
  UdpReceiver();
  ~UdpReceiver();
  int Port() const { return port_; }
  std::vector<Datagram> Received() const;
  // Waits until pred holds for the received list or the time is up.
  bool WaitFor(const std::function<bool(const std::vector<Datagram>&)>& pred, std::chrono::milliseconds limit) const;

 private:
  int fd_ = -1;
  int port_ = 0;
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
};

class HttpReceiver {
 public:
  explicit HttpReceiver(std::function<HttpAnswer(const HttpRequest&)> handler);
  ~HttpReceiver();
  int Port() const { return port_; }
  std::vector<HttpRequest> Requests() const;
  bool WaitFor(const std::function<bool(const std::vector<HttpRequest>&)>& pred,
               std::chrono::milliseconds limit) const;

 private:
  void serve(int conn);

  std::function<HttpAnswer(const HttpRequest&)> handler_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  mutable std::mutex mu_;
  std::vector<HttpRequest> requests_;  // guarded by mu_
};

}  // namespace agent_test
