// The UDP metric intake: a reader thread receives datagrams on the bound
// socket and queues them (20000 datagrams; the reader waits while the queue
// is full) for the processing thread, which parses each one and hands the
// sample to the sink without waiting for storage. The lines about one
// sender's bad datagrams go through a rate limiter keyed by the sender's host
// (a few a second, then a count), which the processing thread flushes every
// second; the sink may log through the same limiter. Start and Stop are
// called by one thread (korvane-server's main thread, or a test); the sink
// runs on the processing thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "apis/udp_datagram.h"
#include "util/error.h"
#include "util/log_limiter.h"
#include "util/queue.h"

namespace apis {

// Receives every well-formed sample; from is the sender as "host:port".
using SampleSink = std::function<void(const MetricDatagram& d, const std::string& from)>;

// The rate-limiter key of a sender "host:port": its host.
std::string SenderKey(const std::string& from);

class UdpIntake {
 public:
  explicit UdpIntake(SampleSink sink, std::shared_ptr<util::log::RateLimiter> log = nullptr);
  ~UdpIntake();

  util::Error Start(const std::string& address);
  // Ends the reader at once (a datagram read after this is dropped), lets the
  // processing thread finish what is queued, and returns when both ended.
  void Stop();
  // The bound port (tests listen on port 0).
  int Port() const { return port_; }

 private:
  struct udpMessage {
    std::string data;  // empty: the stop sentinel
    std::string from;
  };
  void readLoop();
  void processLoop();

  const SampleSink sink_;
  const std::shared_ptr<util::log::RateLimiter> log_;
  std::unique_ptr<util::BoundedQueue<udpMessage>> queue_;
  std::unique_ptr<util::BoundedQueue<int>> done_;
  std::atomic<std::uint64_t> stopping_{0};
  int fd_ = -1;
  int port_ = 0;
  std::thread reader_;
  std::thread processor_;
};

}  // namespace apis
