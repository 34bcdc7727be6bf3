/*
 * Parses one combined-format access-log line into the fields the evaluator uses, and converts its
 * time stamp to Unix seconds. MatchAccessLogLine tries each " - " separator from the right and
 * hands the rest to matchRest, a chain of cursor matchers that advance *pos only on success.
 * ParseLogTime reuses those matchers for the stamp, checks the calendar fields and applies the
 * offset. ParseLine combines both and classifies the line against a time window.
 */
#include "agent/access_log_line.h"

#include <array>
#include <cctype>

#include "agent/text.h"
#include "util/strconv.h"

namespace agent {
namespace {

// The "\S" class: anything but the ASCII blanks \t \n \f \r and space.
bool isNonSpace(char c) { return !(c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'); }

// Matches a run of one or more non-space characters at *pos.
bool nonSpaceRun(std::string_view s, std::size_t* pos, std::string_view* out) {
  std::size_t start = *pos;
  while (*pos < s.size() && isNonSpace(s[*pos])) ++*pos;
  // An empty run fails, so user, status and size each need at least one non-blank character.
  if (*pos == start) return false;
  *out = s.substr(start, *pos - start);
  return true;
}

bool literal(std::string_view s, std::size_t* pos, std::string_view lit) {
  if (s.substr(*pos, lit.size()) != lit) return false;
  *pos += lit.size();
  return true;
}

// Everything up to (not including) the next stop character; empty allowed
// unless at_least_one.
bool upTo(std::string_view s, std::size_t* pos, char stop, bool at_least_one, std::string_view* out) {
  std::size_t end = s.find(stop, *pos);
  if (end == std::string_view::npos) return false;
  // Only the time field sets at_least_one: "[]" fails, while an empty request, referrer or agent
  // matches.
  if (at_least_one && end == *pos) return false;
  *out = s.substr(*pos, end - *pos);
  *pos = end;
  return true;
}

// The part of the pattern after the client field, from pos (just past " - ").
bool matchRest(std::string_view s, std::size_t pos, LineFields* f) {
  std::string_view user, request, referrer, agent;
  // The request, referrer and agent fields must match but are not kept.
  return nonSpaceRun(s, &pos, &user) && literal(s, &pos, " [") && upTo(s, &pos, ']', true, &f->time) &&
         literal(s, &pos, "] \"") && upTo(s, &pos, '"', false, &request) && literal(s, &pos, "\" ") &&
         nonSpaceRun(s, &pos, &f->status) && literal(s, &pos, " ") && nonSpaceRun(s, &pos, &f->size) &&
         literal(s, &pos, " \"") && upTo(s, &pos, '"', false, &referrer) && literal(s, &pos, "\" \"") &&
         upTo(s, &pos, '"', false, &agent) && literal(s, &pos, "\"");
}

bool digits(std::string_view s, std::size_t* pos, int min, int max, int* out) {
  int n = 0, v = 0;
  // Stops after max digits even if more follow, so "123" with max 2 reads 12 and the next literal
  // then fails on the 3. With max at most 4, the value cannot overflow.
  while (*pos < s.size() && n < max && s[*pos] >= '0' && s[*pos] <= '9') {
    v = v * 10 + (s[*pos] - '0');
    ++*pos;
    ++n;
  }
  if (n < min) return false;
  *out = v;
  return true;
}

int monthIndex(std::string_view m) {
  static constexpr std::array<const char*, 12> kMonths = {"jan", "feb", "mar", "apr", "may", "jun",
                                                          "jul", "aug", "sep", "oct", "nov", "dec"};
  if (m.size() != 3) return -1;
  for (int i = 0; i < 12; ++i) {
    bool same = true;
    // The comparison ignores case: "Jan", "JAN" and "jan" all give 1.
    for (int k = 0; k < 3; ++k) same = same && std::tolower(static_cast<unsigned char>(m[k])) == kMonths[i][k];
    if (same) return i + 1;
  }
  return -1;
}

bool isLeap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int daysIn(int month, int year) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // month must be 1 to 12, which monthIndex ensures. 1900 gets a 28-day February and 2000 a 29-day
  // one.
  return month == 2 && isLeap(year) ? 29 : kDays[month - 1];
}

// Days since 1970-01-01 of a civil date.
std::int64_t daysFromCivil(std::int64_t y, unsigned m, unsigned d) {
  // Counts years from March so that a leap day falls at the end of the shifted year. For
  // 1970-01-01 the year becomes 1969, giving era 4, doy 306 and doe 135080, and 4 * 146097 +
  // 135080 - 719468 = 0.
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

}  // namespace

std::optional<LineFields> MatchAccessLogLine(std::string_view line) {
  // The client field is greedy: the last " - " after which the rest matches wins.
  if (line.find('\n') != std::string_view::npos) return std::nullopt;
  // sep > 0 keeps the client non-empty and makes sep - 1 safe. When a " - " inside a later field
  // fails to match, the next one to the left is tried.
  for (std::size_t sep = line.rfind(" - "); sep != std::string_view::npos && sep > 0;
       sep = line.rfind(" - ", sep - 1)) {
    LineFields f;
    if (matchRest(line, sep + 3, &f)) {
      f.client = line.substr(0, sep);
      return f;
    }
  }
  return std::nullopt;
}

std::optional<std::int64_t> ParseLogTime(std::string_view s) {
  std::size_t pos = 0;
  int day, year, hour, minute, second, oh, om;
  if (!digits(s, &pos, 1, 2, &day) || !literal(s, &pos, "/")) return std::nullopt;
  int month = monthIndex(s.substr(pos, 3));
  if (month < 0) return std::nullopt;
  pos += 3;
  if (!literal(s, &pos, "/") || !digits(s, &pos, 4, 4, &year) || !literal(s, &pos, ":")) return std::nullopt;
  if (!digits(s, &pos, 1, 2, &hour) || !literal(s, &pos, ":")) return std::nullopt;
  if (!digits(s, &pos, 2, 2, &minute) || !literal(s, &pos, ":")) return std::nullopt;
  if (!digits(s, &pos, 2, 2, &second) || !literal(s, &pos, " ")) return std::nullopt;
  if (pos >= s.size() || (s[pos] != '+' && s[pos] != '-')) return std::nullopt;
  int sign = s[pos] == '-' ? -1 : 1;
  ++pos;
  // The offset must be exactly four digits and must end the text.
  if (!digits(s, &pos, 2, 2, &oh) || !digits(s, &pos, 2, 2, &om) || pos != s.size()) return std::nullopt;
  // Hour offsets up to 24 are accepted.
  if (day < 1 || day > daysIn(month, year) || hour > 23 || minute > 59 || second > 59 || oh > 24 || om > 59) {
    return std::nullopt;
  }
  std::int64_t t = daysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) * 86400 +
                   hour * 3600 + minute * 60 + second;
  // Subtracts the offset, so 12:00:00 +0200 becomes 10:00:00 UTC.
  return t - sign * (oh * 3600 + om * 60);
}

LineVerdict ParseLine(std::string_view line, std::int64_t start, std::int64_t end, LogEntry* entry) {
  auto f = MatchAccessLogLine(line);
  if (!f) return LineVerdict::kSkip;
  auto t = ParseLogTime(f->time);
  if (!t) return LineVerdict::kSkip;
  // The window test comes before the status and size parse, so a too-old line stops the read even
  // if its status or size would not parse.
  if (*t < start) return LineVerdict::kStop;
  if (*t >= end) return LineVerdict::kSkip;
  std::int64_t status = 0, bytes = 0;
  if (util::ParseInt(f->status, &status) || util::ParseInt(f->size, &bytes)) return LineVerdict::kSkip;
  entry->RemoteAddr = std::string(f->client);
  entry->Status = status;
  entry->Bytes = bytes;
  return LineVerdict::kInWindow;
}

}  // namespace agent
