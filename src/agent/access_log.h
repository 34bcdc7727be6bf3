// Access-log evaluation: every pass counts, per access-log group, the lines
// of the last complete minute in the group's files (read backwards with Tac)
// and sends status-class, request, byte and client-address figures stamped
// with the start of that minute.
//
// AccessLogEvaluator::Pass runs on the access-log thread only; Reported() is
// called by the main thread (graph definitions, dashboard signature) and
// takes the one mutex that guards the reported set.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "agent/access_log_line.h"
#include "agent/metric_sink.h"
#include "util/error.h"

namespace agent {

// The counters of one group for one window.
class HttpdMetrics {
 public:
  void Init(const std::string& key, std::int64_t start, std::int64_t end);
  void UpdateOne(const LogEntry& e);
  // Sends the group's samples stamped at; false (nothing sent) without lines.
  bool Finish(TimePoint at, MetricSink& sink) const;

  std::array<std::int64_t, 5> Codes{};
  std::int64_t SentBytes = 0;
  std::set<std::string> RemoteIps;
  std::int64_t EntryCount = 0;
  std::string Key;
  std::int64_t Start = 0, End = 0;  // Unix seconds, [Start, End)
};

// Whether a glob pattern is well formed ('[' classes closed and not empty,
// no '\' at the end).
bool IsValidGlob(const std::string& pattern);

class AccessLogEvaluator {
 public:
  AccessLogEvaluator(std::map<std::string, std::string> groups, MetricSink& sink)
      : groups_(std::move(groups)), sink_(sink) {}

  // One pass for the minute before now. Access-log thread only.
  void Pass(TimePoint now);

  // The groups that have sent samples at least once (unsorted copy).
  std::vector<std::string> Reported() const;

 private:
  void update(HttpdMetrics& m, const std::string& path);
  void addReported(const std::string& group);
  void logFileError(const std::string& path, const util::Error& err);

  const std::map<std::string, std::string> groups_;
  MetricSink& sink_;
  // Touched by the access-log thread only.
  std::set<std::string> logged_bad_patterns_;
  std::set<std::string> logged_file_errors_;
  std::set<std::string> logged_long_lines_;

  mutable std::mutex mu_;
  // Guarded by mu_: groups whose samples were sent at least once.
  std::set<std::string> reported_;
};

}  // namespace agent
