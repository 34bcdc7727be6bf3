// The UDP metric intake: a reader thread receives datagrams on the bound
// socket (its receive buffer as large as the system allows) and queues them
// (20000 datagrams) for the processing thread, which parses each one and
// hands the sample to the sink without waiting for storage. The reader never
// waits: a datagram that finds the queue full is dropped and counted, and the
// count is logged at most once a minute ("udp: queue full, dropped N
// datagrams in the last minute"), and what is left of it when the intake stops. The lines about one
// sender's bad datagrams go through a rate limiter keyed by the sender's host
// (a few a second, then a count), which the processing thread flushes every
// second; the sink may log through the same limiter. Start and Stop are
// called by one thread (korvane-server's main thread, or a test); the sink
// runs on the processing thread.
#pragma once

#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "apis/udp_datagram.h"
#include "util/error.h"
#include "util/log_limiter.h"
#include "util/queue.h"

namespace apis {

// Receives every well-formed sample; from is the sender as "host:port".
using SampleSink = std::function<void(const MetricDatagram& d, const std::string& from)>;

struct UdpIntakeOptions {
  std::size_t queueSize = 20000;                 // datagrams waiting for the processing thread
  std::chrono::milliseconds dropLogEvery{60000};  // the queue-full line at most this often
};

// The rate-limiter key of a sender "host:port": its host.
std::string SenderKey(const std::string& from);

class UdpIntake {
 public:
  explicit UdpIntake(SampleSink sink, std::shared_ptr<util::log::RateLimiter> log = nullptr,
                     UdpIntakeOptions options = {});
  ~UdpIntake();

  util::Error Start(const std::string& address);
  // Ends the reader at once (a datagram read after this is dropped), lets the
  // processing thread finish what is queued, and returns when both ended.
  void Stop();
  // The bound port (tests listen on port 0).
  int Port() const { return port_; }
  // Datagrams dropped so far because the queue was full.
  std::uint64_t Dropped() const { return droppedTotal_.load(); }

 private:
  struct udpMessage {
    std::string data;  // empty: the stop sentinel
    sockaddr_storage from{};
  };
  void readLoop();
  void processLoop();
  // Counts one dropped datagram.
  void dropped();
  // Logs the datagrams dropped since the last line once dropLogEvery has
  // passed since the first of them (with force: at once, when there are any).
  void logDrops(bool force);

  const SampleSink sink_;
  const std::shared_ptr<util::log::RateLimiter> log_;
  const UdpIntakeOptions options_;
  std::atomic<std::uint64_t> dropped_{0};       // since the last queue-full line
  std::atomic<std::uint64_t> droppedTotal_{0};
  std::mutex dropLogMu_;
  // Guarded by dropLogMu_: whether drops are being counted for a line, since when.
  bool dropWindowOpen_ = false;
  std::chrono::steady_clock::time_point dropWindowStart_;
  std::unique_ptr<util::BoundedQueue<udpMessage>> queue_;
  std::unique_ptr<util::BoundedQueue<int>> done_;
  std::atomic<std::uint64_t> stopping_{0};
  int fd_ = -1;
  int port_ = 0;
  std::thread reader_;
  std::thread processor_;
};

}  // namespace apis
