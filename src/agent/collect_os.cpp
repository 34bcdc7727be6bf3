/*
 * Samples the load average, the aggregate CPU times and the number of processes in each state, and
 * sends them as sys.os.* and sys.cpu.* samples. ReportOs takes a separate timestamp for each
 * source. CPU fields are tick counts, converted with the seconds-per-tick factor the caller
 * passes. Process counting lists the numeric entries of a proc directory, then reads each one's
 * stat file and maps its state letter through ProcStateIndex.
 */
#include "agent/collect_os.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "agent/text.h"
#include "util/file.h"
#include "util/log.h"
#include "util/strconv.h"

namespace agent {
namespace {

// A CPU field as CPU seconds; logs and reports failure.
bool cpuSeconds(std::string_view field, double seconds_per_tick, double* out) {
  std::int64_t v = 0;
  if (auto err = util::ParseInt(field, &v)) {
    util::Logf("error converting cpu field [{}] to int: {}", field, err);
    return false;
  }
  *out = static_cast<double>(v) * seconds_per_tick;
  return true;
}

void reportCpu(const char* metric, std::string_view field, TimePoint at, double spt, MetricSink& sink) {
  double v;
  if (cpuSeconds(field, spt, &v)) sink.Report(metric, at, v);
}

double cpuOrZero(std::string_view field, double spt) {
  double v = 0;
  // A field that fails to parse is logged and counts as 0 in the sum.
  return cpuSeconds(field, spt, &v) ? v : 0;
}

}  // namespace

void ProcessLoadavg(std::string_view text, TimePoint at, MetricSink& sink) {
  auto f = Fields(text);
  // The text must split into exactly five fields, and only the first is sent.
  if (f.size() != 5) {
    util::Logf("error parsing /proc/loadavg");
    return;
  }
  double v;
  if (auto err = util::ParseDouble(f[0], &v)) {
    util::Logf("error converting [{}] to float64: {}", f[0], err);
    return;
  }
  sink.Report("sys.os.loadavg", at, v);
}

void ProcessStat(std::string_view text, TimePoint at, double spt, MetricSink& sink) {
  for (auto line : SplitLines(text)) {
    auto f = Fields(line);
    // Only the aggregate line named exactly "cpu" is read; per-CPU lines such as "cpu0" fail the
    // match.
    if (f.size() < 2 || f[0] != "cpu") continue;
    // Short lines send what they hold: each value needs its own field.
    reportCpu("sys.cpu.user", f[1], at, spt, sink);
    if (f.size() > 3) reportCpu("sys.cpu.sys", f[3], at, spt, sink);
    if (f.size() > 4) reportCpu("sys.cpu.idle", f[4], at, spt, sink);
    if (f.size() <= 5) continue;
    reportCpu("sys.cpu.iowait", f[5], at, spt, sink);
    if (f.size() <= 8) continue;
    reportCpu("sys.cpu.steal", f[8], at, spt, sink);
    // The other figure adds fields 2, 6 and 7. It is only sent once the line reaches field 8, so
    // all three exist. Example: at 0.01 seconds per tick, fields of 200, 50 and 30 give 2.8
    // seconds.
    double other = cpuOrZero(f[2], spt) + cpuOrZero(f[6], spt) + cpuOrZero(f[7], spt);
    sink.Report("sys.cpu.other", at, other);
  }
}

int ProcStateIndex(std::string_view stat_text) {
  auto lines = SplitLines(stat_text);
  if (lines.empty()) return -1;
  std::string_view line = lines[0];
  std::string_view state;
  // The command name is everything between the first '(' and the last ')',
  // blanks and parentheses included; the state is the next field.
  std::size_t open = line.find('(');
  std::size_t close = line.rfind(')');
  // For "1 (a) b) S 0", open is the first '(' and close is the last ')'. So the state read is "S",
  // even though the name itself holds ") ".
  if (open != std::string_view::npos && close != std::string_view::npos && close > open) {
    auto rest = Fields(line.substr(close + 1));
    if (rest.empty()) return -1;
    state = rest[0];
  } else {
    // Without a parenthesized name, the third blank-separated field is taken as the state.
    auto f = Fields(line);
    if (f.size() < 3) return -1;
    state = f[2];
  }
  switch (state[0]) {
    case 'R': return 0;
    case 'S': return 1;
    case 'D': return 2;
    case 'Z': return 3;
    // T and W both map to index 4.
    case 'T':
    case 'W': return 4;
    default: return -1;
  }
}

bool CountProcesses(const std::string& proc_dir, std::array<int, 5>* counts, TimePoint* listed_at) {
  DIR* dir = opendir(proc_dir.c_str());
  if (!dir) {
    util::Logf("error listing dir {}: {}", proc_dir, util::PathError("open", proc_dir, errno));
    return false;
  }
  std::vector<std::string> names;
  while (dirent* e = readdir(dir)) {
    std::string name = e->d_name;
    if (name.empty() || !IsNumeric(name)) continue;
    names.push_back(std::move(name));
  }
  closedir(dir);
  // The time is taken after the listing and before any stat file is read, so every count shares
  // it.
  if (listed_at) *listed_at = Clock::now();
  // Names sort as strings, so "10" comes before "9"; the order does not change the counts.
  std::sort(names.begin(), names.end());
  // Counts are zeroed only after the listing succeeds; on failure they keep what they held.
  counts->fill(0);
  for (const auto& name : names) {
    struct stat st {};
    const std::string path = proc_dir + "/" + name;
    // Entries that have vanished or are not directories are skipped.
    if (stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
    std::string text;
    if (util::ReadFile(path + "/stat", &text)) continue;  // ended meanwhile: not counted
    int idx = ProcStateIndex(text);
    if (idx >= 0) ++(*counts)[idx];
  }
  return true;
}

void ReportOs(double spt, MetricSink& sink) {
  {
    TimePoint at = Clock::now();
    std::string text;
    if (auto err = util::ReadFile("/proc/loadavg", &text)) {
      util::Logf("error reading /proc/loadavg: {}", err);
    } else {
      ProcessLoadavg(text, at, sink);
    }
  }
  {
    TimePoint at = Clock::now();
    std::string text;
    if (ReadFileLogged("/proc/stat", &text)) ProcessStat(text, at, spt, sink);
  }
  std::array<int, 5> counts{};
  TimePoint at;
  if (!CountProcesses("/proc", &counts, &at)) return;
  static constexpr const char* kNames[5] = {"sys.os.procs.running", "sys.os.procs.sleeping", "sys.os.procs.diskwait",
                                            "sys.os.procs.zombie", "sys.os.procs.other"};
  for (int i = 0; i < 5; ++i) sink.Report(kNames[i], at, counts[i]);
}

unsigned long GetUserHZ() {
  long hz = sysconf(_SC_CLK_TCK);
  // A failed or non-positive sysconf result falls back to 100 ticks per second.
  return hz > 0 ? static_cast<unsigned long>(hz) : 100;
}

}  // namespace agent
