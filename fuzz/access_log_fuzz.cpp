// The agent's access-log reading: the file read backwards (Tac, with a small
// block so that lines cross blocks and over-long lines occur) and each line
// matched, its time read and counted for a window. Tac must hand out the
// file's complete lines newest first, skipping only lines that do not fit a
// block; every line that parses must give its own fields back.
#include <algorithm>
#include <vector>

#include "agent/access_log.h"
#include "agent/tac.h"
#include "fuzz.h"

namespace {

class NullSink : public agent::MetricSink {
 public:
  void Report(std::string_view, agent::TimePoint, double) override {}
};

// The complete lines of text (those ended by a line feed), oldest first.
std::vector<std::string_view> completeLines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  for (std::size_t lf = text.find('\n'); lf != std::string_view::npos; lf = text.find('\n', start)) {
    lines.push_back(text.substr(start, lf - start));
    start = lf + 1;
  }
  return lines;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::QuietLog();
  if (size == 0) return 0;
  const std::size_t block = 8 + data[0] % 64;
  const std::string_view text = fuzz::Text(data + 1, size - 1);

  std::vector<std::string> got;
  const std::string path = fuzz::ScratchFile(text, ".log");
  FUZZ_CHECK(!agent::Tac(path, [&](std::string_view line) {
    got.emplace_back(line);
    return true;
  }, {}, block));
  // Newest first, each one a complete line, none left out that fits easily.
  std::vector<std::string_view> want = completeLines(text);
  std::reverse(want.begin(), want.end());
  std::size_t w = 0;
  for (const auto& line : got) {
    while (w < want.size() && want[w] != line) {
      FUZZ_CHECK(want[w].size() + 1 >= block / 2);
      ++w;
    }
    FUZZ_CHECK(w < want.size());
    ++w;
  }
  for (; w < want.size(); ++w) FUZZ_CHECK(want[w].size() + 1 >= block / 2);

  // Each line against a window around its own time.
  agent::HttpdMetrics m;
  NullSink sink;
  m.Init("g", 0, 1);
  for (const auto& line : completeLines(text)) {
    auto fields = agent::MatchAccessLogLine(line);
    if (!fields) continue;
    FUZZ_CHECK(line.starts_with(fields->client));
    auto t = agent::ParseLogTime(fields->time);
    if (!t) continue;
    agent::LogEntry e;
    FUZZ_CHECK(agent::ParseLine(line, *t + 1, *t + 60, &e) == agent::LineVerdict::kStop);
    if (agent::ParseLine(line, *t, *t + 1, &e) == agent::LineVerdict::kInWindow) {
      FUZZ_CHECK(e.RemoteAddr == fields->client);
      m.UpdateOne(e);
    }
  }
  (void)m.Finish(agent::TimePoint(), sink);
  return 0;
}
