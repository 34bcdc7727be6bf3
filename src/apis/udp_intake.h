// The UDP metric intake: a reader thread receives datagrams on the bound
// socket and queues them (20000 datagrams; the reader waits while the queue
// is full) for the processing thread, which parses each one and hands the
// sample to the sink without waiting for storage. Start and Stop are called
// by one thread (korvane-server's main thread, or a test); the sink runs on
// the processing thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "apis/udp_datagram.h"
#include "util/error.h"
#include "util/queue.h"

namespace apis {

// Receives every well-formed sample; from is the sender as "host:port".
using SampleSink = std::function<void(const MetricDatagram& d, const std::string& from)>;

class UdpIntake {
 public:
  explicit UdpIntake(SampleSink sink) : sink_(std::move(sink)) {}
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
  std::unique_ptr<util::BoundedQueue<udpMessage>> queue_;
  std::unique_ptr<util::BoundedQueue<int>> done_;
  std::atomic<std::uint64_t> stopping_{0};
  int fd_ = -1;
  int port_ = 0;
  std::thread reader_;
  std::thread processor_;
};

}  // namespace apis
