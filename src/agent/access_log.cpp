/*
 * Counts, for each configured group, the access-log lines of the previous whole minute and sends
 * figures for them. Pass splits each group's comma-separated patterns, rejects malformed globs and
 * expands the rest to files. Each file's lines, read from its end by Tac, go through ParseLine
 * into one reused HttpdMetrics, whose Finish sends samples stamped at the minute's start. Bad
 * patterns, file errors and over-long lines are each logged once per pattern or path.
 */
#include "agent/access_log.h"

#include <glob.h>

#include <limits>

#include "agent/tac.h"
#include "agent/text.h"
#include "util/clock.h"
#include "util/log.h"

namespace agent {
namespace {

// Keeps empty pieces: "a,,b" yields a, an empty piece and b, and an empty value yields one empty
// piece. Pass trims and skips these.
std::vector<std::string> splitComma(const std::string& value) {
  std::vector<std::string> pieces;
  std::size_t start = 0;
  for (;;) {
    std::size_t comma = value.find(',', start);
    pieces.emplace_back(value.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
    if (comma == std::string::npos) return pieces;
    start = comma + 1;
  }
}

// A pattern with no match, or a glob error, gives an empty list; globfree runs in both cases.
std::vector<std::string> expandGlob(const std::string& pattern) {
  std::vector<std::string> paths;
  glob_t g{};
  // GLOB_PERIOD: '*' matches names that begin with a dot as well.
  if (glob(pattern.c_str(), GLOB_PERIOD, nullptr, &g) == 0) {
    for (std::size_t i = 0; i < g.gl_pathc; ++i) paths.emplace_back(g.gl_pathv[i]);
  }
  globfree(&g);
  return paths;
}

}  // namespace

void HttpdMetrics::Init(const std::string& key, std::int64_t start, std::int64_t end) {
  // Clears every counter so that one object can be reused for each group in turn.
  Codes.fill(0);
  SentBytes = 0;
  RemoteIps.clear();
  EntryCount = 0;
  Key = key;
  Start = start;
  End = end;
}

void HttpdMetrics::UpdateOne(const LogEntry& e) {
  // Status classes map to slots 0 to 4, e.g. 404 / 100 - 1 = 3. Other statuses are not classed,
  // but the line still counts as an entry.
  if (e.Status >= 100 && e.Status <= 599) ++Codes[static_cast<std::size_t>(e.Status / 100 - 1)];
  // Sizes come from the log as written: a total that would leave the 64-bit
  // range stays at its end, so one absurd size field cannot wrap the figure.
  if (__builtin_add_overflow(SentBytes, e.Bytes, &SentBytes)) {
    SentBytes = e.Bytes > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
  }
  RemoteIps.insert(e.RemoteAddr);
  ++EntryCount;
}

bool HttpdMetrics::Finish(TimePoint at, MetricSink& sink) const {
  if (EntryCount == 0) return false;
  for (int i = 0; i < 5; ++i) {
    sink.Report(fmt::format("httpd.response.{}xx:{}", i + 1, Key), at, static_cast<double>(Codes[i]));
  }
  const double entries = static_cast<double>(EntryCount);
  const double sent = static_cast<double>(SentBytes);
  const double ips = static_cast<double>(RemoteIps.size());
  sink.Report("httpd.requests.permin:" + Key, at, entries);
  // Per-second figures divide the minute's totals by 60, so 120 entries report 2 per second.
  sink.Report("httpd.requests.persec:" + Key, at, entries / 60);
  sink.Report("httpd.sentbytes.permin:" + Key, at, sent);
  sink.Report("httpd.sentbytes.persec:" + Key, at, sent / 60);
  sink.Report("httpd.uniqueips.permin:" + Key, at, ips);
  sink.Report("httpd.uniqueips.persec:" + Key, at, ips / 60);
  return true;
}

bool IsValidGlob(const std::string& p) {
  for (std::size_t i = 0; i < p.size(); ++i) {
    if (p[i] == '\\') {
      if (++i >= p.size()) return false;
    } else if (p[i] == '[') {
      ++i;
      if (i < p.size() && p[i] == '^') ++i;
      std::size_t members = 0;
      for (;; ++members) {
        if (i >= p.size()) return false;
        // A ']' as the first member is literal, so "[]a]" is valid while "[]" runs off the end and
        // is rejected. A range ending at ']', as in "[a-]", is rejected too.
        if (p[i] == ']' && members > 0) break;
        if (p[i] == '\\' && ++i >= p.size()) return false;
        ++i;
        if (i < p.size() && p[i] == '-') {  // range a-z
          if (++i >= p.size() || p[i] == ']') return false;
          if (p[i] == '\\' && ++i >= p.size()) return false;
          ++i;
        }
      }
    }
  }
  return true;
}

void AccessLogEvaluator::Pass(TimePoint now) {
  // Floors to the minute: a now of 125 s gives end 120 and start 60, the last complete minute.
  const std::int64_t end = util::UnixSeconds(now) / 60 * 60;
  const std::int64_t start = end - 60;
  HttpdMetrics m;
  for (const auto& [group, value] : groups_) {
    m.Init(group, start, end);
    for (const auto& piece : splitComma(value)) {
      std::string pattern(Trim(piece));
      if (pattern.empty()) continue;
      if (!IsValidGlob(pattern)) {
        if (logged_bad_patterns_.insert(pattern).second) util::Logf("bad access log pattern: [{}]", pattern);
        continue;
      }
      for (const auto& path : expandGlob(pattern)) update(m, path);
    }
    // A group joins the reported set only after a pass in which it saw at least one line.
    if (m.Finish(TimePoint(std::chrono::seconds(start)), sink_)) addReported(group);
  }
}

void AccessLogEvaluator::update(HttpdMetrics& m, const std::string& path) {
  auto onLine = [&](std::string_view line) {
    LogEntry e;
    LineVerdict v = ParseLine(line, m.Start, m.End, &e);
    if (v == LineVerdict::kInWindow) m.UpdateOne(e);
    // Returning false ends Tac's backward read at the first line older than the window.
    return v != LineVerdict::kStop;
  };
  auto onLongLine = [&] {
    if (logged_long_lines_.insert(path).second) {
      util::Logf("skipping access log line of {} bytes or more in {}", kTacBlockSize, path);
    }
  };
  if (auto err = Tac(path, onLine, onLongLine)) logFileError(path, err);
}

void AccessLogEvaluator::logFileError(const std::string& path, const util::Error& err) {
  if (logged_file_errors_.insert(path).second) util::Logf("{}", err);
}

void AccessLogEvaluator::addReported(const std::string& group) {
  // Reported runs on another thread, so both the insert and the copy take mu_.
  std::lock_guard lock(mu_);
  reported_.insert(group);
}

std::vector<std::string> AccessLogEvaluator::Reported() const {
  std::lock_guard lock(mu_);
  return {reported_.begin(), reported_.end()};
}

}  // namespace agent
