// The intake's sink into storage: samples storage would refuse are refused
// before they reach it, logged through the sender's limiter.
#include "apis/intake/udp.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>

#include "../../common/storage_fixture.h"
#include "dal/dal.h"
#include "dal/errors.h"
#include "util/clock.h"
#include "util/log.h"
#include "util/log_limiter.h"

namespace apis {
namespace {

class UdpSinkTest : public korvane_test::StartedStorageTest {};

TEST_F(UdpSinkTest, AFloodOfSamplesStorageRefusesWritesAFewLines) {
  util::log::RateLimiter::Options o;
  o.clock = std::make_shared<util::ManualClock>();  // one period for the whole flood
  auto failLog = std::make_shared<util::log::RateLimiter>("udp", o);
  for (int i = 0; i < 1000; ++i) {
    MetricDatagram d;
    d.source = i % 2 ? "" : "web1";
    d.metric = "cpu.user";
    d.timestamp = i % 2 ? 1700000000 : std::uint64_t{1} << 63;
    d.value = 1;
    PostReportDatapoint(storage_->Queues(), d, "10.0.0.9:4000", failLog);
  }
  storage_->Fini();  // runs what the bulk queue holds
  stopped_ = true;
  std::size_t storageLines = 0, senderLines = 0;
  for (const auto& l : util::log::Captured()) {
    storageLines += l == "ReportDatapoint: bad input";
    senderLines += l == "udp: src=10.0.0.9:4000 db failed: " + dal::ErrBadInput.Message();
  }
  EXPECT_EQ(storageLines, 0u);
  EXPECT_EQ(senderLines, 5u);
}

}  // namespace
}  // namespace apis
