#include "apis/intake/udp_intake.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <chrono>
#include <cstring>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "../../common/datagram.h"
#include "../../common/net.h"
#include "../../common/wait.h"
#include "util/clock.h"
#include "util/log.h"
#include "util/log_limiter.h"

namespace apis {
namespace {

using namespace std::chrono_literals;

using korvane_test::BuildDatagram;

using LoopbackSender = korvane_test::DatagramSender;

// The captured lines that start with prefix.
std::vector<std::string> linesStartingWith(const std::vector<std::string>& lines, const std::string& prefix) {
  std::vector<std::string> out;
  for (const auto& l : lines) {
    if (l.rfind(prefix, 0) == 0) out.push_back(l);
  }
  return out;
}

class UdpIntakeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    intake_ = std::make_unique<UdpIntake>([this](const MetricDatagram& d, const std::string& from) {
      std::lock_guard lock(mu_);
      got_.push_back(d);
      from_ = from;
      cv_.notify_all();
    });
    util::log::StartCapture();
    ASSERT_FALSE(intake_->Start("127.0.0.1:0"));
    sender_ = std::make_unique<LoopbackSender>(intake_->Port());
  }
  void TearDown() override {
    intake_.reset();
    util::log::StopCapture();
  }

  void send(const std::string& data) { sender_->Send(data); }

  bool waitSamples(std::size_t n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, korvane_test::kPatience, [&] { return got_.size() >= n; });
  }

  std::unique_ptr<UdpIntake> intake_;
  std::unique_ptr<LoopbackSender> sender_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<MetricDatagram> got_;  // guarded by mu_
  std::string from_;                 // guarded by mu_
};

TEST_F(UdpIntakeTest, DeliversSamplesAndLogsDroppedDatagrams) {
  send("C");
  send("D" + BuildDatagram("web1", "cpu", 1, 1).substr(1));
  send("C\x14" "abcde");
  send(std::string());
  send(BuildDatagram("web1", "cpu.user", 1700000000, 2.5) + "12345");
  ASSERT_TRUE(waitSamples(1));
  intake_->Stop();
  std::lock_guard lock(mu_);
  ASSERT_EQ(got_.size(), 1u);
  EXPECT_EQ(got_[0].source, "web1");
  EXPECT_EQ(got_[0].metric, "cpu.user");
  EXPECT_EQ(got_[0].timestamp, 1700000000u);
  EXPECT_EQ(got_[0].value, 2.5);
  EXPECT_EQ(from_.rfind("127.0.0.1:", 0), 0u);
  std::vector<std::string> lines = util::log::Captured();
  std::vector<std::string> want = {
      "udp: started, listening on 127.0.0.1:" + std::to_string(intake_->Port()),
      "udp: bad packet from " + from_ + ": can't read string header",
      "udp: unknown marker (0x44) from " + from_,
      "udp: bad packet from " + from_ + ": error reading 20 bytes",
      "udp server: ignoring empty packet from " + from_,
      "udp: stopping UDP server",
      "udp server: stop requested, exiting",
      "udp: stopped successfully",
  };
  // The reader's and the processor's lines interleave; compare as sets of lines.
  std::sort(lines.begin(), lines.end());
  std::sort(want.begin(), want.end());
  EXPECT_EQ(lines, want);
}

TEST_F(UdpIntakeTest, StopReturnsPromptlyAndNothingIsReadAfterIt) {
  auto t0 = std::chrono::steady_clock::now();
  intake_->Stop();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
  send(BuildDatagram("late", "m", 1, 1));
  std::this_thread::sleep_for(50ms);
  std::lock_guard lock(mu_);
  EXPECT_TRUE(got_.empty());
}

// A sender's flood of broken datagrams writes a few lines and then one count,
// per sender; the sink's own lines (storage failures) share the limiter.
TEST(UdpIntakeFloodTest, LinesAboutOneSenderAreThinnedOut) {
  util::log::RateLimiter::Options o;
  o.burst = 5;
  o.clock = std::make_shared<util::ManualClock>();  // one period for the whole test
  auto log = std::make_shared<util::log::RateLimiter>("udp", o);
  std::mutex mu;
  std::condition_variable cv;
  int samples = 0;
  auto intake = std::make_unique<UdpIntake>(
      [&](const MetricDatagram&, const std::string& from) {
        log->Printf(SenderKey(from), "udp: src={} db failed: Bad input", from);
        std::lock_guard lock(mu);
        ++samples;
        cv.notify_all();
      },
      log);
  util::log::StartCapture();
  ASSERT_FALSE(intake->Start("127.0.0.1:0"));
  LoopbackSender sender(intake->Port());
  auto send = [&](const std::string& d) { sender.Send(d); };
  for (int i = 0; i < 100; ++i) send("C");
  send(BuildDatagram("web1", "cpu", 1, 1));
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, 5s, [&] { return samples == 1; }));
  }
  intake->Stop();
  intake.reset();
  log.reset();
  auto lines = util::log::Captured();
  util::log::StopCapture();
  int faults = 0;
  std::vector<std::string> summaries;
  for (const auto& l : lines) {
    if (l.find("can't read string header") != std::string::npos) ++faults;
    if (l.find("suppressed") != std::string::npos) summaries.push_back(l);
  }
  EXPECT_EQ(faults, 5);
  EXPECT_EQ(summaries, std::vector<std::string>{"udp: 96 similar lines suppressed for [127.0.0.1]"});
}

// The reader never waits for the processing thread: while the queue is full
// a datagram is dropped and counted, and the count is logged in one line.
TEST(UdpIntakeQueueTest, FullQueueDropsAndCountsInsteadOfBlockingTheReader) {
  std::promise<void> gate;
  std::shared_future<void> open = gate.get_future().share();
  std::atomic<int> delivered{0};
  UdpIntakeOptions options;
  options.queueSize = 4;
  options.dropLogEvery = std::chrono::hours(1);  // only the stop writes the line
  auto intake = std::make_unique<UdpIntake>(
      [&](const MetricDatagram&, const std::string&) {
        open.wait();
        delivered++;
      },
      nullptr, options);
  util::log::StartCapture();
  ASSERT_FALSE(intake->Start("127.0.0.1:0"));
  LoopbackSender sender(intake->Port());
  constexpr int kSent = 50;
  const std::string d = BuildDatagram("web1", "cpu", 1, 1);
  for (int i = 0; i < kSent; ++i) sender.Send(d);
  // One datagram in the blocked sink, four in the queue: the reader read the rest and dropped them.
  korvane_test::WaitUntil([&] { return intake->Dropped() >= kSent - 5; });
  EXPECT_GE(intake->Dropped(), static_cast<std::uint64_t>(kSent - 5));
  gate.set_value();
  intake->Stop();
  const std::uint64_t dropped = intake->Dropped();
  auto lines = util::log::Captured();
  util::log::StopCapture();
  EXPECT_EQ(delivered.load() + static_cast<int>(dropped), kSent);
  EXPECT_EQ(linesStartingWith(lines, "udp: queue full"), std::vector<std::string>{"udp: queue full, dropped " + std::to_string(dropped) +
                                           " datagrams in the last minute"});
}

// Datagrams the system drops on a full receive buffer are counted from the
// socket's own drop counter (carried by the next datagram read) and logged:
// received, dropped in the queue and dropped at the socket add up to what was sent.
TEST(UdpIntakeQueueTest, DropsAtTheSocketAreCountedAndLogged) {
  std::atomic<std::uint64_t> delivered{0};
  UdpIntakeOptions options;
  options.receiveBuffer = 1;  // the system's smallest: a few datagrams
  options.dropLogEvery = std::chrono::hours(1);  // only the stop writes the line
  auto intake = std::make_unique<UdpIntake>([&](const MetricDatagram&, const std::string&) { delivered++; },
                                            nullptr, options);
  util::log::StartCapture();
  ASSERT_FALSE(intake->Start("127.0.0.1:0"));
  LoopbackSender sender(intake->Port());
  const std::string d = BuildDatagram("web1", "cpu", 1, 1);
  std::uint64_t sent = 0;
  for (int i = 0; i < 20000; ++i) {
    if (sender.Send(d)) ++sent;
  }
  auto accounted = [&] { return delivered.load() + intake->Dropped() + intake->DroppedAtSocket(); };
  // Once the burst is read, one more datagram brings the final drop count.
  for (int i = 0; i < 500 && accounted() < sent && delivered.load() + intake->Dropped() < sent; ++i) {
    std::uint64_t before = accounted();
    std::this_thread::sleep_for(20ms);
    if (accounted() != before) continue;
    if (sender.Send(d)) ++sent;
  }
  intake->Stop();
  auto lines = util::log::Captured();
  util::log::StopCapture();
  const std::uint64_t atSocket = intake->DroppedAtSocket();
  EXPECT_GT(atSocket, 0u);
  EXPECT_EQ(accounted(), sent);
  EXPECT_EQ(linesStartingWith(lines, "udp: receive buffer full"), std::vector<std::string>{"udp: receive buffer full, dropped " + std::to_string(atSocket) +
                                           " datagrams in the last minute"});
}

TEST(UdpIntakeStartTest, BusyPortOrBadAddressFailsCleanly) {
  UdpIntake first([](const MetricDatagram&, const std::string&) {});
  ASSERT_FALSE(first.Start("127.0.0.1:0"));
  util::log::StartCapture();
  UdpIntake second([](const MetricDatagram&, const std::string&) {});
  util::Error e = second.Start("127.0.0.1:" + std::to_string(first.Port()));
  ASSERT_TRUE(e);
  UdpIntake third([](const MetricDatagram&, const std::string&) {});
  ASSERT_TRUE(third.Start("127.0.0.1:notaport"));
  auto lines = util::log::Captured();
  util::log::StopCapture();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "udp: listen failed: " + e.Message());
  EXPECT_EQ(lines[1].rfind("udp: bad address \"127.0.0.1:notaport\": ", 0), 0u);
  first.Stop();
}

}  // namespace
}  // namespace apis
