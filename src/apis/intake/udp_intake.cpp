#include "apis/intake/udp_intake.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>
#include <vector>

#include "util/log.h"
#include "util/net.h"

namespace apis {
namespace {

constexpr std::size_t kReadBuffer = 10240;
// Datagrams taken from the socket in one call.
constexpr std::size_t kReadBatch = 64;
constexpr std::chrono::seconds kFlushEvery{1};
// After a read that found fewer datagrams than a batch, the reader pauses
// this long before the next: at a trickle (a fleet's agents each sending a
// sample now and then) every datagram would otherwise wake this thread, the
// processing thread and storage's one after the other, costing more than
// the sample's own work. The socket's buffer (megabytes) holds what arrives
// meanwhile, and a full batch is read again at once.
constexpr std::chrono::milliseconds kGather{5};

// Sets the receive buffer to want bytes: beyond the system's maximum where
// the process may (SO_RCVBUFFORCE), else up to that maximum. Agents send in
// bursts at the top of their interval: a buffer of many megabytes rides out a
// burst of many thousand datagrams while the reader is not scheduled.
void growReceiveBuffer(int fd, int want) {
  if (::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &want, sizeof want) == 0) return;
  (void)::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &want, sizeof want);
}

}  // namespace

std::string SenderKey(const std::string& from) { return util::PeerHost(from); }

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
  growReceiveBuffer(fd_, options_.receiveBuffer);
  // Each datagram read then carries the socket's running count of drops.
  const int on = 1;
  (void)::setsockopt(fd_, SOL_SOCKET, SO_RXQ_OVFL, &on, sizeof on);
  reader_ = std::thread([this] { readLoop(); });
  util::Logf("udp: started, listening on {}", util::BoundAddress(address, fd_));
  return {};
}

void UdpIntake::readLoop() {
  std::vector<char> buf(kReadBuffer * kReadBatch);
  std::vector<mmsghdr> msgs(kReadBatch);
  std::vector<iovec> iov(kReadBatch);
  std::vector<sockaddr_storage> from(kReadBatch);
  constexpr std::size_t kControl = CMSG_SPACE(sizeof(std::uint32_t));
  std::vector<char> control(kControl * kReadBatch);
  std::uint32_t socketDropsSeen = 0;
  for (;;) {
    for (std::size_t i = 0; i < kReadBatch; ++i) {
      iov[i] = {buf.data() + i * kReadBuffer, kReadBuffer};
      msgs[i] = {};
      msgs[i].msg_hdr.msg_iov = &iov[i];
      msgs[i].msg_hdr.msg_iovlen = 1;
      msgs[i].msg_hdr.msg_name = &from[i];
      msgs[i].msg_hdr.msg_namelen = sizeof from[i];
      msgs[i].msg_hdr.msg_control = control.data() + i * kControl;
      msgs[i].msg_hdr.msg_controllen = kControl;
    }
    // Waits for the first datagram, then takes what else is there.
    const int n = ::recvmmsg(fd_, msgs.data(), kReadBatch, MSG_WAITFORONE, nullptr);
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
    for (int i = 0; i < n; ++i) {
      msghdr& h = msgs[i].msg_hdr;
      for (cmsghdr* c = CMSG_FIRSTHDR(&h); c != nullptr; c = CMSG_NXTHDR(&h, c)) {
        if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SO_RXQ_OVFL) continue;
        std::uint32_t total = 0;
        std::memcpy(&total, CMSG_DATA(c), sizeof total);
        // A running count that wraps at 2^32: the difference is what is new.
        if (const std::uint32_t fresh = total - socketDropsSeen; fresh != 0 && fresh < (1u << 31)) {
          socketDrops_.Add(fresh);
          socketDropsSeen = total;
        }
      }
      received(buf.data() + static_cast<std::size_t>(i) * kReadBuffer, msgs[i].msg_len, from[i]);
    }
    if (n < static_cast<int>(kReadBatch)) std::this_thread::sleep_for(kGather);
  }
}

void UdpIntake::received(const char* data, std::size_t n, const sockaddr_storage& from) {
  if (n == 0) {
    const std::string text = util::AddressText(from);
    log_->Printf(SenderKey(text), "udp server: ignoring empty packet from {}", text);
    return;
  }
  // Never wait for the processing thread: while the queue is full the
  // datagram is dropped and counted, and the socket keeps being drained.
  if (!queue_->TrySend(udpMessage{std::string(data, n), from})) queueDrops_.Add(1);
}

void UdpIntake::dropCount::Add(std::uint64_t n) {
  since_.fetch_add(n);
  total_.fetch_add(n);
  {
    std::lock_guard lock(mu_);
    if (!open_) {
      open_ = true;
      start_ = std::chrono::steady_clock::now();
      return;
    }
  }
  Log(false);
}

void UdpIntake::dropCount::Log(bool force) {
  std::lock_guard lock(mu_);
  if (!open_) return;
  if (!force && std::chrono::steady_clock::now() - start_ < every_) return;
  open_ = false;
  const std::uint64_t n = since_.exchange(0);
  if (n > 0) util::Logf("udp: {}, dropped {} datagrams in the last minute", what_, n);
}

void UdpIntake::processLoop() {
  auto lastFlush = std::chrono::steady_clock::now();
  for (;;) {
    udpMessage msg;
    const util::RecvStatus got = queue_->ReceiveFor(kFlushEvery, &msg);
    if (std::chrono::steady_clock::now() - lastFlush >= kFlushEvery) {
      log_->Flush();  // the counts of floods that have stopped
      queueDrops_.Log(false);
      socketDrops_.Log(false);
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
  queueDrops_.Log(true);
  socketDrops_.Log(true);
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  util::Logf("udp: stopped successfully");
}

}  // namespace apis
