// Parsing one web-server access-log line in the combined format:
//   <client> - <user> [<time>] "<request>" <status> <size> "<referrer>" "<agent>"
// with the time stamp "2/Jan/2006:15:04:05 -0700" (offset honoured). Text
// after the user-agent field is allowed. Pure functions, any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "agent/metric_sink.h"

namespace agent {

struct LogEntry {
  std::string RemoteAddr;
  std::int64_t Status = 0;
  std::int64_t Bytes = 0;
};

// The fields of the line pattern that the agent uses (views into the line).
struct LineFields {
  std::string_view client, time, status, size;
};
std::optional<LineFields> MatchAccessLogLine(std::string_view line);

// Unix seconds of an access-log time stamp; nullopt when malformed.
std::optional<std::int64_t> ParseLogTime(std::string_view text);

enum class LineVerdict { kInWindow, kSkip, kStop };

// Classifies the line against the window [start, end): stop at a line older
// than start (older lines lie in front of it), skip unusable lines and lines
// at or after end; *entry is filled for in-window lines.
LineVerdict ParseLine(std::string_view line, std::int64_t start, std::int64_t end, LogEntry* entry);

}  // namespace agent
