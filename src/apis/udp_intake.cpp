#include "apis/udp_intake.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "util/log.h"
#include "util/net.h"

namespace apis {
namespace {

constexpr std::size_t kQueueSize = 20000;
constexpr std::size_t kReadBuffer = 10240;
constexpr int kSocketBuffer = 4 << 20;
constexpr std::chrono::seconds kFlushEvery{1};

}  // namespace

std::string SenderKey(const std::string& from) {
  std::string host;
  std::string port;
  if (util::SplitHostPort(from, &host, &port)) return from;
  return host;
}

UdpIntake::UdpIntake(SampleSink sink, std::shared_ptr<util::log::RateLimiter> log)
    : sink_(std::move(sink)), log_(log ? std::move(log) : std::make_shared<util::log::RateLimiter>("udp")) {}

UdpIntake::~UdpIntake() {
  if (reader_.joinable() || processor_.joinable()) Stop();
}

util::Error UdpIntake::Start(const std::string& address) {
  if (util::Error e = util::ResolveAddress(address, util::Proto::kUdp)) {
    util::Logf("udp: bad address \"{}\": {}", address, e);
    return e;
  }
  queue_ = std::make_unique<util::BoundedQueue<udpMessage>>(kQueueSize);
  done_ = std::make_unique<util::BoundedQueue<int>>(1);
  processor_ = std::thread([this] { processLoop(); });
  if (util::Error e = util::Listen(address, util::Proto::kUdp, &fd_)) {
    util::Logf("udp: listen failed: {}", e);
    queue_->Send(udpMessage{});
    done_->Receive();
    done_->Close();
    processor_.join();
    fd_ = -1;
    return e;
  }
  port_ = util::LocalPort(fd_);
  // Agents send in bursts at the top of their interval; a socket buffer of a
  // few MiB (as far as the system allows) rides out a burst while the reader
  // thread is not scheduled, where the default one overflows and drops.
  const int rcvbuf = kSocketBuffer;
  (void)::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
  reader_ = std::thread([this] { readLoop(); });
  util::Logf("udp: started, listening on {}", address);
  return {};
}

void UdpIntake::readLoop() {
  std::vector<char> buf(kReadBuffer);
  for (;;) {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    ssize_t n = ::recvfrom(fd_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&ss), &len);
    const int readErr = errno;
    if (stopping_.load() == 1) {
      util::Logf("udp server: stop requested, exiting");
      queue_->Send(udpMessage{});
      return;
    }
    if (n < 0) {
      if (readErr != EINTR) log_->Printf("", "udp server: ignoring read error: {}", util::ErrnoText(readErr));
      continue;
    }
    if (n == 0) {
      const std::string from = util::AddressText(ss);
      log_->Printf(SenderKey(from), "udp server: ignoring empty packet from {}", from);
      continue;
    }
    queue_->Send(udpMessage{std::string(buf.data(), static_cast<std::size_t>(n)), util::AddressText(ss)});
  }
}

void UdpIntake::processLoop() {
  auto lastFlush = std::chrono::steady_clock::now();
  for (;;) {
    udpMessage msg;
    const util::RecvStatus got = queue_->ReceiveFor(kFlushEvery, &msg);
    if (std::chrono::steady_clock::now() - lastFlush >= kFlushEvery) {
      log_->Flush();  // the counts of floods that have stopped
      lastFlush = std::chrono::steady_clock::now();
    }
    if (got == util::RecvStatus::kTimeout) continue;
    if (got == util::RecvStatus::kClosed || msg.data.empty()) break;
    MetricDatagram d;
    DatagramFault f = ParseDatagram(msg.data, &d);
    if (f.kind != DatagramFault::Kind::kNone) {
      log_->Write(SenderKey(msg.from), DatagramFaultLine(f, msg.from));
      continue;
    }
    sink_(d, msg.from);
  }
  queue_->Close();
  done_->Send(1);
}

void UdpIntake::Stop() {
  util::Logf("udp: stopping UDP server");
  stopping_.exchange(1);
  if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);  // the blocked read returns; the reader sees the flag
  if (done_) {
    done_->Receive();
    done_->Close();
  }
  if (reader_.joinable()) reader_.join();
  if (processor_.joinable()) processor_.join();
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  util::Logf("udp: stopped successfully");
}

}  // namespace apis
