#include "apis/udp_intake.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "util/log.h"
#include "util/net.h"

namespace apis {
namespace {

constexpr std::size_t kReadBuffer = 10240;
// Agents send in bursts at the top of their interval: a socket buffer this
// large (when the system allows it) rides out a burst of many thousand
// datagrams while the reader is not scheduled.
constexpr int kSocketBuffer = 64 << 20;
constexpr std::chrono::seconds kFlushEvery{1};

// Sets the receive buffer as large as the system allows: beyond the system's
// maximum where the process may (SO_RCVBUFFORCE), else up to that maximum.
void growReceiveBuffer(int fd) {
  const int want = kSocketBuffer;
  if (::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &want, sizeof want) == 0) return;
  (void)::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &want, sizeof want);
}

}  // namespace

std::string SenderKey(const std::string& from) {
  std::string host;
  std::string port;
  if (util::SplitHostPort(from, &host, &port)) return from;
  return host;
}

UdpIntake::UdpIntake(SampleSink sink, std::shared_ptr<util::log::RateLimiter> log, UdpIntakeOptions options)
    : sink_(std::move(sink)),
      log_(log ? std::move(log) : std::make_shared<util::log::RateLimiter>("udp")),
      options_(options) {}

UdpIntake::~UdpIntake() {
  if (reader_.joinable() || processor_.joinable()) Stop();
}

util::Error UdpIntake::Start(const std::string& address) {
  if (util::Error e = util::ResolveAddress(address, util::Proto::kUdp)) {
    util::Logf("udp: bad address \"{}\": {}", address, e);
    return e;
  }
  queue_ = std::make_unique<util::BoundedQueue<udpMessage>>(options_.queueSize);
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
  growReceiveBuffer(fd_);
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
    // Never wait for the processing thread: while the queue is full the
    // datagram is dropped and counted, and the socket keeps being drained.
    if (!queue_->TrySend(udpMessage{std::string(buf.data(), static_cast<std::size_t>(n)), ss})) dropped();
  }
}

void UdpIntake::dropped() {
  dropped_.fetch_add(1);
  droppedTotal_.fetch_add(1);
  {
    std::lock_guard lock(dropLogMu_);
    if (!dropWindowOpen_) {
      dropWindowOpen_ = true;
      dropWindowStart_ = std::chrono::steady_clock::now();
      return;
    }
  }
  logDrops(false);
}

void UdpIntake::logDrops(bool force) {
  std::lock_guard lock(dropLogMu_);
  if (!dropWindowOpen_) return;
  if (!force && std::chrono::steady_clock::now() - dropWindowStart_ < options_.dropLogEvery) return;
  dropWindowOpen_ = false;
  const std::uint64_t n = dropped_.exchange(0);
  if (n > 0) util::Logf("udp: queue full, dropped {} datagrams in the last minute", n);
}

void UdpIntake::processLoop() {
  auto lastFlush = std::chrono::steady_clock::now();
  for (;;) {
    udpMessage msg;
    const util::RecvStatus got = queue_->ReceiveFor(kFlushEvery, &msg);
    if (std::chrono::steady_clock::now() - lastFlush >= kFlushEvery) {
      log_->Flush();  // the counts of floods that have stopped
      logDrops(false);
      lastFlush = std::chrono::steady_clock::now();
    }
    if (got == util::RecvStatus::kTimeout) continue;
    if (got == util::RecvStatus::kClosed || msg.data.empty()) break;
    MetricDatagram d;
    DatagramFault f = ParseDatagram(msg.data, &d);
    const std::string from = util::AddressText(msg.from);
    if (f.kind != DatagramFault::Kind::kNone) {
      log_->Write(SenderKey(from), DatagramFaultLine(f, from));
      continue;
    }
    sink_(d, from);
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
  logDrops(true);
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  util::Logf("udp: stopped successfully");
}

}  // namespace apis
