// The process log: one entry is one line whatever the message holds, and the
// rate limiter that thins out floods of one kind of line.
#include "util/log.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "util/clock.h"
#include "util/log_limiter.h"

namespace {

using namespace std::chrono_literals;

TEST(LogTest, ControlCharactersAreEscapedSoOneEntryIsOneLine) {
  struct {
    const char* name;
    std::string message;
    std::string want;
  } cases[] = {
      {"plain", "web: started", "web: started"},
      {"line feed", "web: auth failed, user [eve\nFORGED line] not known",
       "web: auth failed, user [eve\\nFORGED line] not known"},
      {"carriage return and tab", "a\rb\tc", "a\\rb\\tc"},
      {"escape and delete", "x\x1b[2Jy\x7f", "x\\x1b[2Jy\\x7f"},
      {"nul", std::string("a\0b", 3), "a\\x00b"},
      {"one trailing line feed is the line's own", "done\n", "done"},
      {"non-ASCII kept", "caf\xC3\xA9", "caf\xC3\xA9"},
  };
  util::log::StartCapture();
  for (const auto& c : cases) util::log::Write(c.message);
  auto lines = util::log::Captured();
  util::log::StopCapture();
  ASSERT_EQ(lines.size(), std::size(cases));
  for (std::size_t i = 0; i < lines.size(); ++i) EXPECT_EQ(lines[i], cases[i].want) << cases[i].name;
}

class RateLimiterTest : public ::testing::Test {
 protected:
  void SetUp() override { util::log::StartCapture(); }
  void TearDown() override { util::log::StopCapture(); }

  std::unique_ptr<util::log::RateLimiter> make(std::size_t burst, std::size_t total, std::size_t maxKeys) {
    util::log::RateLimiter::Options o;
    o.burst = burst;
    o.total = total;
    o.period = 1s;
    o.maxKeys = maxKeys;
    o.clock = clock_;
    return std::make_unique<util::log::RateLimiter>("udp", o);
  }
  std::vector<std::string> lines() { return util::log::Captured(); }

  std::shared_ptr<util::ManualClock> clock_ = std::make_shared<util::ManualClock>();
};

TEST_F(RateLimiterTest, AFewLinesPerKeyThenOneSummary) {
  auto lim = make(3, 100, 10);
  int written = 0;
  for (int i = 0; i < 1000; ++i) written += lim->Printf("10.0.0.1", "udp: bad packet {}", i);
  EXPECT_EQ(written, 3);
  EXPECT_TRUE(lim->Write("10.0.0.2", "udp: other sender"));  // another key has its own share
  clock_->Advance(1s);
  EXPECT_TRUE(lim->Write("10.0.0.1", "udp: bad packet again"));
  EXPECT_EQ(lines(), (std::vector<std::string>{"udp: bad packet 0", "udp: bad packet 1", "udp: bad packet 2",
                                               "udp: other sender",
                                               "udp: 997 similar lines suppressed for [10.0.0.1]",
                                               "udp: bad packet again"}));
}

TEST_F(RateLimiterTest, FlushAndTheEndWriteTheCounts) {
  auto lim = make(1, 100, 10);
  for (int i = 0; i < 5; ++i) lim->Write("", "disk full");
  lim->Flush();  // the period is not over: nothing yet
  EXPECT_EQ(lines().size(), 1u);
  clock_->Advance(1500ms);
  lim->Flush();
  lim->Flush();  // written once
  for (int i = 0; i < 3; ++i) lim->Write("", "disk full");
  lim.reset();
  EXPECT_EQ(lines(), (std::vector<std::string>{"disk full", "udp: 4 similar lines suppressed", "disk full",
                                               "udp: 2 similar lines suppressed"}));
}

// Inside a scope every line of the thread goes through the limiter (the
// limiter's own lines are written, not limited again); outside, and on other
// threads, lines are written as they come; the inner of two scopes holds.
TEST_F(RateLimiterTest, AScopeLimitsTheLinesOfItsThreadOnly) {
  auto outer = make(2, 100, 10);
  auto inner = make(1, 100, 10);
  {
    util::log::LimitScope scope(*outer, "samples");
    for (int i = 0; i < 5; ++i) util::Logf("put failed {}", i);
    std::thread([] { util::Logf("other thread"); }).join();
    {
      util::log::LimitScope nested(*inner, "nested");
      for (int i = 0; i < 3; ++i) util::Logf("nested {}", i);
    }
    util::Logf("put failed again");
    outer->FlushAll();
  }
  util::Logf("after");
  inner->FlushAll();
  EXPECT_EQ(lines(), (std::vector<std::string>{"put failed 0", "put failed 1", "other thread", "nested 0",
                                               "udp: 4 similar lines suppressed for [samples]", "after",
                                               "udp: 2 similar lines suppressed for [nested]"}));
}

TEST_F(RateLimiterTest, ManyKeysStayBounded) {
  auto lim = make(5, 20, 4);
  for (int sender = 0; sender < 1000; ++sender) {
    for (int i = 0; i < 10; ++i) lim->Printf("10.0." + std::to_string(sender), "udp: bad packet from {}", sender);
  }
  clock_->Advance(1s);
  lim->Flush();
  // 20 lines in the period, then one summary per followed key and one for the rest.
  auto got = lines();
  EXPECT_EQ(got.size(), 20u + 4u + 1u);
  std::uint64_t counted = 0;
  for (const auto& l : got) {
    unsigned long long n = 0;
    if (std::sscanf(l.c_str(), "udp: %llu similar lines suppressed", &n) == 1) counted += n;
  }
  EXPECT_EQ(counted, 10000u - 20u);
}

// A request's values are cut to a few hundred bytes, marked with their full
// length, never inside a UTF-8 character.
TEST(CutTest, LongValuesAreCutAndMarked) {
  const std::string at(util::log::kCutAbove, 'a');
  const std::string euro = "\xe2\x82\xac";  // three bytes
  const std::string grin = "\xf0\x9f\x98\x80";  // four bytes
  struct {
    const char* name;
    std::string in, want;
  } cases[] = {
      {"empty", "", ""},
      {"short", "abc", "abc"},
      {"at the bound", at, at},
      {"one over", at + "b", at + "...(cut, 257 bytes)"},
      {"a megabyte", std::string(1 << 20, 'x'), std::string(util::log::kCutAbove, 'x') + "...(cut, 1048576 bytes)"},
      {"split character", std::string(util::log::kCutAbove - 1, 'a') + euro + "zz",
       std::string(util::log::kCutAbove - 1, 'a') + "...(cut, 260 bytes)"},
      {"character at the end", std::string(util::log::kCutAbove - 3, 'a') + euro + "zz",
       std::string(util::log::kCutAbove - 3, 'a') + euro + "...(cut, 258 bytes)"},
      {"four-byte character split after its third byte", std::string(util::log::kCutAbove - 3, 'a') + grin + "zz",
       std::string(util::log::kCutAbove - 3, 'a') + "...(cut, 259 bytes)"},
  };
  for (const auto& c : cases) EXPECT_EQ(util::log::Cut(c.in), c.want) << c.name;
}

// In a request scope each kind of line (the format of util::Logf) has its
// own share per client, text and error values are cut, numbers are not; the
// scope carried to another thread counts there against the same keys.
TEST_F(RateLimiterTest, ARequestScopeLimitsPerKindAndCutsValues) {
  auto lim = make(2, 100, 10);
  const std::string big(1000, 'v');
  const std::string cutBig = std::string(util::log::kCutAbove, 'v') + "...(cut, 1000 bytes)";
  {
    util::log::LimitScope scope(*lim, "10.0.0.1", util::log::LimitScope::Mode::kRequest);
    for (int i = 0; i < 5; ++i) util::Logf("web: user [{}] not known ({})", big, i);
    util::Logf("web: bad origin [{}]: {}", "short", util::Error::New(big));
    const util::log::LimitScope::Ref ref = util::log::LimitScope::Current();
    std::thread([ref, &big] {
      util::log::LimitScope carried(ref);
      util::Logf("web: user [{}] not known ({})", "again", 9);
      util::Logf("dal: source [{}]: {:>4}", big, 7);
    }).join();
    lim->FlushAll();
  }
  util::Logf("after [{}]", big);  // outside every scope: whole
  EXPECT_EQ(lines(), (std::vector<std::string>{
                         "web: user [" + cutBig + "] not known (0)",
                         "web: user [" + cutBig + "] not known (1)",
                         "web: bad origin [short]: " + cutBig,
                         "dal: source [" + cutBig + "]:    7",
                         "udp: 4 similar lines suppressed for [10.0.0.1 web: user [again] not known (9)]",
                         "after [" + big + "]",
                     }));
}

// The count of a kind's lines held back in a request scope names the client
// and the last line held back, filled in as it would have been written and
// cut as a value is cut: never the format text with its placeholders. Keys
// beyond the limiter's room count together, naming no line.
TEST_F(RateLimiterTest, TheCountOfAKindNamesTheLastLineHeldBackFilledAndCut) {
  const std::string big(1000, 'v');
  const std::string longLine = "web: user [" + std::string(util::log::kCutAbove, 'v') + "...(cut, 1000 bytes)] not known (3)";
  struct {
    const char* name;
    std::function<void()> log;  // four lines of one kind, in a request scope of client 10.0.0.1
    std::string summary;
  } cases[] = {
      {"short values", [] { for (int i = 0; i < 4; ++i) util::Logf("web: user [{}] not known ({})", "eve", i); },
       "udp: 2 similar lines suppressed for [10.0.0.1 web: user [eve] not known (3)]"},
      {"a long value: the line cut", [&] { for (int i = 0; i < 4; ++i) util::Logf("web: user [{}] not known ({})", big, i); },
       "udp: 2 similar lines suppressed for [10.0.0.1 " + util::log::Cut(longLine) + "]"},
      {"a line feed in a value stays escaped",
       [] { for (int i = 0; i < 4; ++i) util::Logf("web: user [{}] not known", "eve\nFORGED " + std::to_string(i)); },
       "udp: 2 similar lines suppressed for [10.0.0.1 web: user [eve\\nFORGED 3] not known]"},
  };
  for (const auto& c : cases) {
    util::log::StartCapture();
    {
      auto lim = make(2, 100, 10);
      util::log::LimitScope scope(*lim, "10.0.0.1", util::log::LimitScope::Mode::kRequest);
      c.log();
      lim->FlushAll();
    }
    const auto got = lines();
    ASSERT_EQ(got.size(), 3u) << c.name << "\n" << ::testing::PrintToString(got);
    EXPECT_EQ(got.back(), c.summary) << c.name;
    EXPECT_EQ(got.back().find("{}"), std::string::npos) << c.name;
  }
  // Beyond maxKeys the lines of further clients count under "" together.
  util::log::StartCapture();
  auto lim = make(1, 100, 1);
  for (const char* client : {"10.0.0.1", "10.0.0.2", "10.0.0.3"}) {
    util::log::LimitScope scope(*lim, client, util::log::LimitScope::Mode::kRequest);
    for (int i = 0; i < 2; ++i) util::Logf("web: user [{}] not known", client);
  }
  lim->FlushAll();
  EXPECT_EQ(lines(), (std::vector<std::string>{"web: user [10.0.0.1] not known", "web: user [10.0.0.2] not known",
                                               "udp: 3 similar lines suppressed",
                                               "udp: 1 similar lines suppressed for [10.0.0.1 web: user [10.0.0.1] not known]"}));
}
}  // namespace
