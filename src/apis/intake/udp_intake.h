// The UDP metric intake: a reader thread receives datagrams on the bound
// socket (its receive buffer as large as the system allows), many in one
// call, and queues them (20000 datagrams) for the processing thread, which
// parses each one and hands the sample to the sink without waiting for
// storage. The reader never waits: a datagram that finds the queue full is
// dropped and counted, and the count is logged at most once a minute ("udp:
// queue full, dropped N datagrams in the last minute"), and what is left of
// it when the intake stops. Datagrams the system dropped because the socket's
// buffer was full are counted from the socket's own drop counter and logged
// the same way ("udp: receive buffer full, dropped N datagrams in the last
// minute"), so that no loss goes unmentioned. The lines about one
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

#include "apis/intake/udp_datagram.h"
#include "util/error.h"
#include "util/log_limiter.h"
#include "util/queue.h"

namespace apis {

// Receives every well-formed sample; from is the sender as "host:port".
using SampleSink = std::function<void(const MetricDatagram& d, const std::string& from)>;

struct UdpIntakeOptions {
  std::size_t queueSize = 20000;                 // datagrams waiting for the processing thread
  std::chrono::milliseconds dropLogEvery{60000};  // each drop line at most this often
  int receiveBuffer = 64 << 20;                   // bytes asked for the socket's receive buffer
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
  std::uint64_t Dropped() const { return queueDrops_.Total(); }
  // Datagrams the system dropped so far because the socket's buffer was full.
  std::uint64_t DroppedAtSocket() const { return socketDrops_.Total(); }

 private:
  struct udpMessage {
    std::string data;  // empty: the stop sentinel
    sockaddr_storage from{};
  };

  // Drops of one kind: counted by the reader, logged at most once per
  // interval by whoever notices the interval is over (reader, processing
  // thread, Stop).
  class dropCount {
   public:
    dropCount(const char* what, std::chrono::milliseconds every) : what_(what), every_(every) {}
    void Add(std::uint64_t n);
    // Logs the drops counted since the last line once the interval has
    // passed since the first of them (with force: at once, when there are any).
    void Log(bool force);
    std::uint64_t Total() const { return total_.load(); }

   private:
    const char* const what_;
    const std::chrono::milliseconds every_;
    std::atomic<std::uint64_t> since_{0};  // since the last line
    std::atomic<std::uint64_t> total_{0};
    std::mutex mu_;
    // Guarded by mu_: whether drops are being counted for a line, since when.
    bool open_ = false;
    std::chrono::steady_clock::time_point start_;
  };

  void readLoop();
  void processLoop();
  // Files one received datagram of n bytes (the reader's part).
  void received(const char* data, std::size_t n, const sockaddr_storage& from);

  const SampleSink sink_;
  const std::shared_ptr<util::log::RateLimiter> log_;
  const UdpIntakeOptions options_;
  dropCount queueDrops_{"queue full", options_.dropLogEvery};
  dropCount socketDrops_{"receive buffer full", options_.dropLogEvery};
  std::unique_ptr<util::BoundedQueue<udpMessage>> queue_;
  std::unique_ptr<util::BoundedQueue<int>> done_;
  std::atomic<std::uint64_t> stopping_{0};
  int fd_ = -1;
  int port_ = 0;
  std::thread reader_;
  std::thread processor_;
};

}  // namespace apis
