// Access-log lines, windows, counting and the backwards reader.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <limits>
#include <random>
#include <regex>

#include "agent/access_log.h"
#include "agent/tac.h"
#include "../common/temp_tree.h"
#include "fake_sink.h"
#include "util/log.h"

namespace {

using agent::LineVerdict;
using agent_test::FakeSink;
using Strings = std::vector<std::string>;

// Every generated line shares the request, referrer and agent fields, so the cases differ only in
// client, time, status and size.
std::string combined(const std::string& client, const std::string& time, int status, const std::string& size) {
  return fmt::format("{} - - [{}] \"GET / HTTP/1.1\" {} {} \"-\" \"curl/7.88.1\"", client, time, status, size);
}

TEST(AccessLogLine, MatchesTheCombinedFormat) {
  // Text after the closing quote of the agent field is still accepted.
  auto f = agent::MatchAccessLogLine(
      "10.0.0.1 - frank [10/Oct/2000:13:55:36 -0700] \"GET /a.gif HTTP/1.0\" 200 2326 \"http://x/\" \"Mozilla/4.08\" "
      "extra");
  ASSERT_TRUE(f);
  EXPECT_EQ(f->client, "10.0.0.1");
  EXPECT_EQ(f->time, "10/Oct/2000:13:55:36 -0700");
  EXPECT_EQ(f->status, "200");
  EXPECT_EQ(f->size, "2326");
  // The client field takes the longest prefix that lets the rest match.
  auto g = agent::MatchAccessLogLine("a - b - c [1/Jan/2020:00:00:00 +0000] \"\" 200 1 \"\" \"\"");
  ASSERT_TRUE(g);
  EXPECT_EQ(g->client, "a - b");
  const char* bad[] = {
      "10.0.0.1 - - [10/Oct/2000:13:55:36 -0700] \"GET / HTTP/1.0\" 200 2326",  // common log format
      " - - [10/Oct/2000:13:55:36 -0700] \"GET /\" 200 1 \"-\" \"-\"",          // empty client
      "x - - [] \"GET /\" 200 1 \"-\" \"-\"",                                    // empty time
      "",
  };
  for (const char* line : bad) EXPECT_FALSE(agent::MatchAccessLogLine(line)) << line;
}

TEST(AccessLogLine, TimeStampsHonourTheirOffset) {
  // Worked offsets: 06:20 at +0100 and 23:50 the day before at -0530 both name 05:20 UTC. Month
  // names match in any case and the hour may have one digit. Feb 29 outside a leap year, hour 24,
  // a missing offset, a two-digit year and trailing text all give nullopt.
  struct Case {
    const char* text;
    std::optional<std::int64_t> want;
  } cases[] = {
      {"21/Feb/2019:05:20:00 +0000", 1550726400},
      {"21/Feb/2019:06:20:00 +0100", 1550726400},
      {"20/Feb/2019:23:50:00 -0530", 1550726400},
      {"1/Jan/1970:00:00:00 +0000", 0},
      {"1/jan/1970:0:00:00 +0000", 0},
      {"29/Feb/2020:00:00:00 +0000", 1582934400},
      {"29/Feb/2019:00:00:00 +0000", std::nullopt},
      {"21/Feb/2019:24:00:00 +0000", std::nullopt},
      {"21/Feb/2019:05:20:00", std::nullopt},
      {"21/Foo/2019:05:20:00 +0000", std::nullopt},
      {"21/Feb/19:05:20:00 +0000", std::nullopt},
      {"21/Feb/2019:05:20:00 +0000x", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(agent::ParseLogTime(c.text), c.want) << c.text;
}

TEST(AccessLogLine, WindowVerdicts) {
  // At 12:34:56 UTC the window is 12:33:00 to 12:34:00.
  const std::int64_t end = 1550752440;  // 21/Feb/2019:12:34:00 +0000
  // The window includes its start and excludes its end: 12:34:00 is skipped, while 12:32:59 is
  // older than the window and gives kStop. 13:33:30 at +0100 is 12:33:30 UTC and counts. A size of
  // "-" or an unreadable offset skips the line.
  const std::int64_t start = end - 60;
  struct Case {
    std::string line;
    LineVerdict want;
  } cases[] = {
      {combined("1.1.1.1", "21/Feb/2019:12:33:59 +0000", 200, "10"), LineVerdict::kInWindow},
      {combined("1.1.1.1", "21/Feb/2019:12:33:00 +0000", 200, "10"), LineVerdict::kInWindow},
      {combined("1.1.1.1", "21/Feb/2019:13:33:30 +0100", 200, "10"), LineVerdict::kInWindow},
      {combined("1.1.1.1", "21/Feb/2019:12:34:00 +0000", 200, "10"), LineVerdict::kSkip},
      {combined("1.1.1.1", "21/Feb/2019:12:32:59 +0000", 200, "10"), LineVerdict::kStop},
      {combined("1.1.1.1", "21/Feb/2019:12:33:30 +0000", 200, "-"), LineVerdict::kSkip},
      {"garbage", LineVerdict::kSkip},
      {combined("1.1.1.1", "21/Feb/2019:12:33:30 nonsense", 200, "1"), LineVerdict::kSkip},
  };
  for (const auto& c : cases) {
    agent::LogEntry e;
    EXPECT_EQ(agent::ParseLine(c.line, start, end, &e), c.want) << c.line;
  }
}

TEST(HttpdMetrics, SendsTheMinuteFigures) {
  agent::HttpdMetrics m;
  m.Init("web", 0, 60);
  // Clients cycle over three addresses, so 100 requests of status 200 plus 20 of 404 give 120
  // requests, 120000 bytes and 3 unique addresses.
  for (int i = 0; i < 100; ++i) m.UpdateOne({"10.0.0." + std::to_string(i % 3), 200, 1000});
  for (int i = 0; i < 20; ++i) m.UpdateOne({"10.0.0.1", 404, 1000});
  FakeSink sink;
  ASSERT_TRUE(m.Finish(agent::TimePoint(std::chrono::seconds(600)), sink));
  EXPECT_EQ(sink.Names(),
            (Strings{"httpd.response.1xx:web", "httpd.response.2xx:web", "httpd.response.3xx:web",
                     "httpd.response.4xx:web", "httpd.response.5xx:web", "httpd.requests.permin:web",
                     "httpd.requests.persec:web", "httpd.sentbytes.permin:web", "httpd.sentbytes.persec:web",
                     "httpd.uniqueips.permin:web", "httpd.uniqueips.persec:web"}));
  std::vector<double> values;
  for (const auto& s : sink.Samples()) {
    values.push_back(s.value);
    EXPECT_EQ(s.at, 600);
  }
  // The per-second figures are the per-minute ones divided by 60 (120 / 60 = 2, 120000 / 60 =
  // 2000, 3 / 60 = 0.05), in the order of the names above.
  EXPECT_EQ(values, (std::vector<double>{0, 100, 0, 20, 0, 120, 2, 120000, 2000, 3, 0.05}));

  agent::HttpdMetrics odd;
  odd.Init("x", 0, 60);
  // Statuses 600 and 99 count as requests and bytes, but fall in no class from 1xx to 5xx.
  odd.UpdateOne({"a", 600, 5});
  odd.UpdateOne({"b", 99, 5});
  FakeSink s2;
  ASSERT_TRUE(odd.Finish(agent::TimePoint(), s2));
  auto v = s2.Values();
  EXPECT_EQ(v["httpd.requests.permin:x"], 2);
  EXPECT_EQ(v["httpd.sentbytes.permin:x"], 10);
  for (int c = 1; c <= 5; ++c) EXPECT_EQ(v[fmt::format("httpd.response.{}xx:x", c)], 0);

  agent::HttpdMetrics empty;
  empty.Init("e", 0, 60);
  FakeSink s3;
  // With no entries, Finish reports false and sends nothing.
  EXPECT_FALSE(empty.Finish(agent::TimePoint(), s3));
  EXPECT_TRUE(s3.Samples().empty());
}

// Size fields are whatever the log holds: a total past the 64-bit range stays
// at its end instead of wrapping (the line that found it came from the fuzzer).
TEST(HttpdMetrics, SentBytesSaturateAtTheEndsOfTheRange) {
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  struct Case {
    const char* name;
    std::vector<std::int64_t> sizes;
    std::int64_t want;
  };
  // Worked case: kMax + 10 stops at kMax, and a later -20 then brings the total down to kMax - 20,
  // so the saturation does not stick once the sum moves back into range.
  const Case cases[] = {
      {"plain sum", {2326, 1000}, 3326},
      {"past the top", {2326, kMax}, kMax},
      {"stays at the top", {kMax, kMax, 5}, kMax},
      {"past the bottom", {-1, kMin}, kMin},
      {"back down from the top", {kMax, 10, -20}, kMax - 20},
  };
  for (const auto& c : cases) {
    agent::HttpdMetrics m;
    m.Init("g", 0, 60);
    for (auto size : c.sizes) m.UpdateOne({"a", 200, size});
    EXPECT_EQ(m.SentBytes, c.want) << c.name;
    EXPECT_EQ(m.EntryCount, static_cast<std::int64_t>(c.sizes.size())) << c.name;
  }
  // The same through the line parser: 9223372036854775807 is a valid size.
  agent::HttpdMetrics m;
  m.Init("g", 0, 60);
  // Both lines fall in the window [0, 60), at 10 and 20 seconds after the epoch; 2326 plus the
  // second size saturates at kMax.
  for (const char* line : {"127.0.0.1 - - [01/Jan/1970:00:00:10 +0000] \"GET / HTTP/1.1\" 200 2326 \"-\" \"curl\"",
                           "b - - [01/Jan/1970:00:00:20 +0000] \"\" 500 9223372036854775807 \"\" \"\""}) {
    agent::LogEntry e;
    ASSERT_EQ(agent::ParseLine(line, 0, 60, &e), agent::LineVerdict::kInWindow) << line;
    m.UpdateOne(e);
  }
  EXPECT_EQ(m.SentBytes, kMax);
}

TEST(Glob, MalformedPatterns) {
  // A ']' right after '[' is a member of the set, so "/a/[]]" is complete while "/a/[]" is still
  // open; a trailing backslash has nothing to escape.
  for (const char* ok : {"/var/log/*.log", "/a/[abc]x", "/a/[^a-z]", "/a/\\*", "plain", "/a/[]]"}) {
    EXPECT_TRUE(agent::IsValidGlob(ok)) << ok;
  }
  for (const char* bad : {"/a/[", "/a/[abc", "/a/x\\", "/a/[a-]", "/a/[]"}) {
    EXPECT_FALSE(agent::IsValidGlob(bad)) << bad;
  }
}

// Tests that write access logs into a temporary tree.
class LogFileTest : public ::testing::Test {
 protected:
  std::string write(const std::string& name, const std::string& content) { return tree_.Write(name, content); }
  korvane_test::TempTree tree_{"korvane-agent-test"};
  // dir_ is initialized from tree_, which works only because tree_ is declared first; swapping the
  // two members would read a tree that is not yet constructed.
  const std::string dir_ = tree_.Path();
};

using TacTest = LogFileTest;

// Collects lines in the order Tac hands them over. The callback returns false once stop_after
// lines were seen; the default -1 never equals a count, so by default it never stops early.
// long_lines counts the calls of the second callback.
Strings tacLines(const std::string& path, std::size_t block, int* long_lines = nullptr, int stop_after = -1) {
  Strings lines;
  int seen = 0;
  agent::Tac(
      path,
      [&](std::string_view l) {
        lines.emplace_back(l);
        return ++seen != stop_after;
      },
      [&] {
        if (long_lines) ++*long_lines;
      },
      block);
  return lines;
}

TEST_F(TacTest, ReadsCompleteLinesNewestFirst) {
  struct Case {
    const char* content;
    Strings want;
  } cases[] = {
      {"a\nbb\nccc\n", {"ccc", "bb", "a"}},
      {"a\nbb\nunfinished", {"bb", "a"}},
      {"only-unfinished", {}},
      {"\n\nx\n", {"x", "", ""}},
      {"", {}},
  };
  // Each case overwrites the same file, and small block sizes are tried next to the real one. An
  // unfinished last line is never handed over, while empty lines are.
  for (std::size_t block : {std::size_t{5}, std::size_t{6}, std::size_t{8}, agent::kTacBlockSize}) {
    for (const auto& c : cases) {
      auto path = write("f", c.content);
      EXPECT_EQ(tacLines(path, block), c.want) << c.content << " block " << block;
    }
  }
}

TEST_F(TacTest, StopsWhenAsked) {
  auto path = write("f", "1\n2\n3\n4\n");
  // Block 4 with stop_after 2: the newest two lines, then no more.
  EXPECT_EQ(tacLines(path, 4, nullptr, 2), (Strings{"4", "3"}));
}

TEST_F(TacTest, SkipsOverlongLinesAndReadsOlderOnes) {
  // Block of 8 bytes: a line of 7 bytes or more (with its line feed: 8) does not fit.
  struct Case {
    const char* content;
    Strings want;
    int long_lines;
  } cases[] = {
      {"a\nlonglonglong\nb\n", {"b", "a"}, 1},
      {"a\n0123456\nb\n", {"b", "a"}, 1},
      {"a\n012345\nb\n", {"b", "012345", "a"}, 0},
      {"longlonglonglong\nb\n", {"b"}, 1},
      {"a\nb\nunfinished-and-long", {"b", "a"}, 1},
      {"x\nlonglonglonglonglonglong\nmid\nlonglonglonglonglonglong\nz\n", {"z", "mid", "x"}, 2},
  };
  // A skipped overlong line is counted once through the second callback, and older lines still
  // come through. An unfinished last line longer than the block is counted as long as well.
  for (const auto& c : cases) {
    auto path = write("f", c.content);
    int long_lines = 0;
    EXPECT_EQ(tacLines(path, 8, &long_lines), c.want) << c.content;
    EXPECT_EQ(long_lines, c.long_lines) << c.content;
  }
}

TEST_F(TacTest, RealBlockSizeWithALineOf40960Bytes) {
  // A line of exactly kTacBlockSize bytes plus its line feed exceeds the block, so it is skipped
  // and counted.
  std::string huge(agent::kTacBlockSize, 'x');
  auto path = write("f", "first\n" + huge + "\nlast\n");
  int long_lines = 0;
  EXPECT_EQ(tacLines(path, agent::kTacBlockSize, &long_lines), (Strings{"last", "first"}));
  EXPECT_EQ(long_lines, 1);
  EXPECT_TRUE(agent::Tac(dir_ + "/missing", [](std::string_view) { return true; }));
}

TEST_F(TacTest, RefusesWhatIsNotARegularFileWithoutBlocking) {
  // Opening a named pipe for a blocking read would wait for a writer for ever.
  ASSERT_EQ(::mkfifo((dir_ + "/pipe.log").c_str(), 0644), 0);
  std::filesystem::create_directory(dir_ + "/dir.log");
  // A named pipe, a directory and the character device /dev/null all get the same refusal, and the
  // line callback is never called.
  for (std::string path : {dir_ + "/pipe.log", dir_ + "/dir.log", std::string("/dev/null")}) {
    int calls = 0;
    util::Error err = agent::Tac(path, [&](std::string_view) { return ++calls, true; });
    EXPECT_EQ(err.Message(), "skipping " + path + ": not a regular file");
    EXPECT_EQ(calls, 0) << path;
  }
}

using EvaluatorTest = LogFileTest;

TEST_F(EvaluatorTest, CountsTheLastMinuteOfEveryGroupFile) {
  // now = 21/Feb/2019:12:34:56 UTC, window 12:33:00 - 12:34:00.
  const agent::TimePoint now(std::chrono::seconds(1550752496));
  std::string a = combined("1.1.1.1", "21/Feb/2019:12:32:10 +0000", 200, "1") + "\n" +  // before
                  combined("1.1.1.1", "21/Feb/2019:12:33:10 +0000", 200, "100") + "\n" +
                  combined("2.2.2.2", "21/Feb/2019:13:33:20 +0100", 404, "50") + "\n" +
                  combined("3.3.3.3", "21/Feb/2019:12:34:10 +0000", 500, "7") + "\n";  // current minute
  std::string b = combined("2.2.2.2", "21/Feb/2019:12:33:59 +0000", 301, "10") + "\n";
  write("a.log", a);
  write("b.log", b);
  write("old.log", combined("9.9.9.9", "21/Feb/2019:12:00:00 +0000", 200, "1") + "\n");
  FakeSink sink;
  // Patterns in one group are separated by commas, with blanks allowed after them, and a trailing
  // comma logs nothing. "b.lo?" reaches b.log by glob. Only "web" has lines in the window; the one
  // line of old.log is before it.
  agent::AccessLogEvaluator ev({{"web", dir_ + "/a.log, " + dir_ + "/b.lo?"},
                                {"old", dir_ + "/old.log"},
                                {"none", dir_ + "/nothing-*.log,"},
                                {"bad", dir_ + "/[x"}},
                               sink);
  util::log::StartCapture();
  ev.Pass(now);
  ev.Pass(now);
  auto logs = util::log::Captured();
  util::log::StopCapture();
  // The bad pattern is logged once, although both passes met it.
  EXPECT_EQ(logs, (Strings{"bad access log pattern: [" + dir_ + "/[x]"}));
  auto r = ev.Reported();
  EXPECT_EQ(r, (Strings{"web"}));
  auto v = sink.Values();
  EXPECT_EQ(v["httpd.requests.permin:web"], 3);
  EXPECT_EQ(v["httpd.response.2xx:web"], 1);
  EXPECT_EQ(v["httpd.response.3xx:web"], 1);
  EXPECT_EQ(v["httpd.response.4xx:web"], 1);
  EXPECT_EQ(v["httpd.response.5xx:web"], 0);
  EXPECT_EQ(v["httpd.sentbytes.permin:web"], 160);
  EXPECT_EQ(v["httpd.uniqueips.permin:web"], 2);
  // Every sample carries the window start, 12:33:00 UTC.
  for (const auto& s : sink.Samples()) EXPECT_EQ(s.at, 1550752380);
  EXPECT_EQ(sink.Samples().size(), 22u);  // two passes in the same minute send twice
}

TEST_F(EvaluatorTest, FileErrorsAreLoggedOncePerPath) {
  std::filesystem::create_directory(dir_ + "/dir.log");  // matches, cannot be read
  ASSERT_EQ(::mkfifo((dir_ + "/pipe.log").c_str(), 0644), 0);
  write("unreadable.log", "x\n");
  std::filesystem::permissions(dir_ + "/unreadable.log", std::filesystem::perms::none);
  FakeSink sink;
  agent::AccessLogEvaluator ev({{"g", dir_ + "/*.log"}}, sink);
  util::log::StartCapture();
  ev.Pass(agent::Clock::now());
  ev.Pass(agent::Clock::now());
  auto logs = util::log::Captured();
  util::log::StopCapture();
  // Sorting makes the check independent of the order in which the pattern's matches are read.
  std::sort(logs.begin(), logs.end());
  Strings want{"skipping " + dir_ + "/dir.log: not a regular file",
               "skipping " + dir_ + "/pipe.log: not a regular file"};
  // Root bypasses file permission bits, so the open fails only for other users.
  if (::geteuid() != 0) want.push_back("open " + dir_ + "/unreadable.log: permission denied");
  EXPECT_EQ(logs, want);
  EXPECT_TRUE(sink.Samples().empty());
}

}  // namespace

namespace {

// The hand-written matcher must agree with the line pattern it stands for.
TEST(AccessLogLine, AgreesWithTheRegularExpressionOnGeneratedLines) {
  // Group 1 is the client, 3 the time, 5 the status and 6 the size. The pattern is anchored only
  // at the start, so trailing text still matches.
  const std::regex pattern(R"re(^(.+) - (\S+) \[([^\]]+)] "([^"]*)" (\S+) (\S+) "([^"]*)" "([^"]*)")re");
  // The tokens include the separators themselves, so generated lines often put a separator where a
  // field should be.
  const char* tokens[] = {" - ", "-", " ", "[", "]", "\"", "a", "1.2.3.4", "10/Oct/2000:13:55:36 -0700", "200",
                          "GET / HTTP/1.1", "x y", "\t", "] \"", "\" \""};
  // Fixed seeds make every run generate the same lines.
  std::mt19937 rng(12345);
  int matched = 0;
  for (int i = 0; i < 20000; ++i) {
    std::string line;
    if (i % 2 == 0) {
      // Mostly well-formed lines with random damage.
      line = std::string(tokens[rng() % 15]) + " - " + tokens[rng() % 15] + " [" + tokens[rng() % 15] + "] \"" +
             tokens[rng() % 15] + "\" " + tokens[rng() % 15] + " " + tokens[rng() % 15] + " \"" + tokens[rng() % 15] +
             "\" \"" + tokens[rng() % 15] + "\"" + tokens[rng() % 15];
    } else {
      int n = 1 + static_cast<int>(rng() % 20);
      for (int k = 0; k < n; ++k) line += tokens[rng() % 15];
    }
    std::smatch m;
    bool want = std::regex_search(line, m, pattern);
    auto got = agent::MatchAccessLogLine(line);
    ASSERT_EQ(got.has_value(), want) << "[" << line << "]";
    if (!want) continue;
    ++matched;
    EXPECT_EQ(got->client, m[1].str()) << line;
    EXPECT_EQ(got->time, m[3].str()) << line;
    EXPECT_EQ(got->status, m[5].str()) << line;
    EXPECT_EQ(got->size, m[6].str()) << line;
  }
  // Ensures that enough generated lines matched for the field comparisons to have been exercised.
  EXPECT_GT(matched, 100);
}

using TacRandom = LogFileTest;

TEST_F(TacRandom, AgreesWithReadingForwardsForLinesThatFit) {
  std::mt19937 rng(777);
  for (int round = 0; round < 300; ++round) {
    const std::size_t block = 4 + rng() % 40;
    std::string content;
    Strings forward;
    int lines = static_cast<int>(rng() % 30);
    for (int i = 0; i < lines; ++i) {
      // Each line has at most block - 2 characters, so with its line feed it fits in a block and
      // none may be skipped.
      std::string l(rng() % (block - 1), static_cast<char>('a' + i % 26));
      forward.push_back(l);
      content += l + "\n";
    }
    // An unfinished tail must not appear in the output.
    if (rng() % 3 == 0) content += "partial";
    auto path = write("r", content);
    Strings want(forward.rbegin(), forward.rend());
    int long_lines = 0;
    ASSERT_EQ(tacLines(path, block, &long_lines), want) << "round " << round << " block " << block;
    // Checked only without a tail, since an unfinished tail longer than the block may be counted
    // as a long line.
    if (content.ends_with("\n")) { EXPECT_EQ(long_lines, 0); }
  }
}

}  // namespace
