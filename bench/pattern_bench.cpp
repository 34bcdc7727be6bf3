// The reads of a POSIX source group over a fleet's tables: main.db made in a
// temporary directory with N sources x M series rows (the shape of a fleet:
// 10,000 sources of 61 series each), then for each pattern the three reads
// that run `REGEXP` on the storage thread: the group's metric list (GET
// /api/v1/getsgmetrics: every series row), the group's series of one metric
// (a group graph's datapoints and the alerter) and whether the group has
// members (the source table). Prints per read the time, the rows run over per
// second, the peak RSS while it ran and its outcome. Source names are a
// fleet's ("web-0042.dc3.example.com"); with --len L, L random characters of
// --alphabet (default "ab"); with --kind sentinel, 250 bytes 0x01 and a
// number; with --kind long, 250 random letters and 5 digits: any agent's
// datagram can make each of them a source. With --kind compile, no table: for
// each pattern, the check's verdict (its compile within the program bound),
// the compile for matching, the program's size and the peak RSS they took,
// then 32 callers at once of the check of one text not judged before (as 32
// editor views at once).
//
// The reads run as the storage thread runs them for a waiting caller (--via
// answers, the default): `regexp` looks each name up among the answers kept
// for the pattern, names not answered yet go to the matcher thread, and the
// read runs again once they are answered. "held" is the longest the read
// held this thread (the storage thread) at once, "first" the whole first
// read with the matching, "best" a read over names all answered. --via inline
// has `regexp` match every name itself on this thread.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <random>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "../tests/common/temp_tree.h"
#include "dal/cross_table_ops.h"
#include "dal/group_matches.h"
#include "dal/main_db.h"
#include "dal/series_store.h"
#include "dal/series_table.h"
#include "dal/source_groups.h"
#include "dal/tx.h"
#include "models/source_pattern.h"

namespace {

using Clock = std::chrono::steady_clock;

// Forgets the process's peak RSS, so that the next PeakRssMiB is the peak since.
void resetPeakRss() {
  const int fd = ::open("/proc/self/clear_refs", O_WRONLY);
  if (fd < 0) return;
  (void)!::write(fd, "5", 1);
  ::close(fd);
}

// A figure of /proc/self/status in MiB ("VmHWM:" the peak RSS, "VmRSS:").
double statusMiB(const char* key) {
  std::FILE* f = std::fopen("/proc/self/status", "r");
  if (f == nullptr) return 0;
  char line[256];
  long kb = 0;
  while (std::fgets(line, sizeof line, f) != nullptr) {
    if (std::strncmp(line, key, std::strlen(key)) == 0) kb = std::atol(line + std::strlen(key));
  }
  std::fclose(f);
  return static_cast<double>(kb) / 1024.0;
}

double peakRssMiB() { return statusMiB("VmHWM:"); }

double msSince(Clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

// One bracket expression of many separate bytes: one position, about a
// hundred instructions.
std::string scatteredBytes() {
  std::string s = "[";
  for (int c = 0x21; c < 0x7f; c += 2) {
    if (std::strchr("[]^-\\", c) == nullptr) s += static_cast<char>(c);
  }
  for (int c = 0x80; c < 0x100; c += 2) s += static_cast<char>(c);
  return s + "]";
}

std::string times(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// What judging and compiling each pattern costs, each text judged here for
// the first time; then 32 callers at once of the check of a new text.
int compileFigures(std::vector<std::string> patterns) {
  if (patterns.empty()) {
    patterns = {"^web[0-9]{1,3}$", "^([a-z0-9-]{1,63}\\.){1,5}[a-z]{2,}$", ".{1,1000}", "\\w{1000,}",
                times("[a-z]{1,1000}", 5), times(".{0,1000}", 3) + "[a-z]{1,1000}", times("(a|b?){1000}", 3) + "x{1,900}",
                times("\\w{1000,}", 5), times("(" + scatteredBytes() + "{1,250}){1,4}", 3),
                times("(" + scatteredBytes() + "{1,250}){1,4}", 5), times(".{1,1000}", 50)};
  }
  std::printf("%-44s %6s %8s %10s %10s %9s  %s\n", "pattern", "bytes", "program", "check ms", "match ms", "peak MiB",
              "verdict");
  for (const std::string& rx : patterns) {
    const double base = statusMiB("VmRSS:");
    resetPeakRss();
    auto t0 = Clock::now();
    const std::string problem = models::SourcePatternProblem(rx);
    const double checkMs = msSince(t0);
    t0 = Clock::now();
    std::string words;
    std::optional<models::SourcePattern> p = models::SourcePattern::Compile(rx, &words);
    const double matchMs = msSince(t0);
    const double peak = peakRssMiB() - base;
    std::string shown = rx.size() > 44 ? rx.substr(0, 41) + "..." : rx;
    for (char& c : shown) c = static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) > 0x7e ? '?' : c;
    std::printf("%-44s %6zu %8s %10.1f %10s %9.1f  %s\n", shown.c_str(), rx.size(),
                p ? std::to_string(p->ProgramSize()).c_str() : "-", checkMs,
                p ? fmt::format("{:.1f}", matchMs).c_str() : "-", peak,
                problem.empty() ? "taken" : problem.substr(0, 90).c_str());
  }
  // 32 views at once of a page that checks the largest pattern taken above,
  // its text new to the memo (a group around it compiles the same program).
  std::string largest;
  int largestSize = 0;
  for (const std::string& rx : patterns) {
    std::string words;
    if (auto p = models::SourcePattern::Compile(rx, &words); p && p->ProgramSize() > largestSize) {
      largestSize = p->ProgramSize();
      largest = rx;
    }
  }
  const std::string fresh = "(" + largest + ")";
  const double base = statusMiB("VmRSS:");
  resetPeakRss();
  const auto t0 = Clock::now();
  std::vector<std::thread> views;
  for (int i = 0; i < 32; ++i) views.emplace_back([&] { (void)models::SourcePatternProblem(fresh); });
  for (std::thread& v : views) v.join();
  std::printf("32 checks at once of a new text of %d instructions: %.1f ms, peak RSS +%.1f MiB\n", largestSize,
              msSince(t0), peakRssMiB() - base);
  return 0;
}

std::vector<std::string> fleetNames(int n) {
  static const char* kinds[] = {"web", "db", "cache", "mq", "lb", "api", "batch", "search"};
  static const char* roles[] = {"front", "orders", "users", "stats"};
  std::vector<std::string> out;
  for (int i = 0; i < n; ++i) {
    char buf[96];
    std::snprintf(buf, sizeof buf, "%s-%s%04d.dc%d.example.com", kinds[i % 8], roles[i / 8 % 4], i / 32, i % 5 + 1);
    out.emplace_back(buf);
  }
  return out;
}

std::vector<std::string> hostileNames(int n, int len, const std::string& alphabet) {
  std::mt19937 rng(1);
  std::vector<std::string> out;
  for (int i = 0; i < n; ++i) {
    std::string s;
    for (int k = 0; k < len; ++k) s += alphabet[rng() % alphabet.size()];
    out.push_back(std::move(s));
  }
  return out;
}

// 250 bytes 0x01 and a number.
std::vector<std::string> sentinelNames(int n) {
  std::vector<std::string> out;
  for (int i = 0; i < n; ++i) out.push_back(std::string(250, '\x01') + std::to_string(i));
  return out;
}

// 250 random letters and 5 digits.
std::vector<std::string> longNames(int n) {
  std::mt19937 rng(1);
  std::vector<std::string> out;
  for (int i = 0; i < n; ++i) {
    std::string s;
    for (int k = 0; k < 250; ++k) s += static_cast<char>('a' + rng() % 26);
    out.push_back(s + fmt::format("{:05d}", i));
  }
  return out;
}

struct Read {
  const char* name;
  std::uint64_t rows;  // the rows it runs the pattern over
};

// Runs read as the storage thread runs it for a waiting caller: again once
// the matcher answered the names it met unanswered. *held: the longest run.
template <typename F>
auto readVia(const std::shared_ptr<dal::GroupMatches>& matches, F read, double* held) {
  for (;;) {
    const auto t0 = Clock::now();
    std::optional<dal::GroupRead::Pending> pending;
    dal::GroupRead scope(matches);
    auto out = read();
    pending = scope.TakePending();
    *held = std::max(*held, std::chrono::duration<double>(Clock::now() - t0).count());
    if (!pending) return out;
    (void)matches->WaitAnswered(*pending->pattern, Clock::now() + std::chrono::hours(1));
  }
}

}  // namespace

int main(int argc, char** argv) {
  int names = 10000, metrics = 61, len = 0, runs = 3;
  std::string alphabet = "ab", reads = "metrics,ids,count", order = "source", kind = "fleet", via = "answers";
  std::vector<std::string> patterns;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string a = argv[i];
    const std::string v = argv[i + 1];
    if (a == "--names") names = std::atoi(v.c_str());
    else if (a == "--metrics") metrics = std::atoi(v.c_str());
    else if (a == "--len") len = std::atoi(v.c_str());
    else if (a == "--alphabet") alphabet = v;
    else if (a == "--runs") runs = std::atoi(v.c_str());
    else if (a == "--reads") reads = v;
    else if (a == "--pattern") patterns.push_back(v);
    else if (a == "--order") order = v;
    else if (a == "--kind") kind = v;
    else if (a == "--via") via = v;
    else names = -1;
  }
  if (len > 0 && kind == "fleet") kind = "random";
  if (names <= 0 || metrics <= 0 || len < 0 || runs <= 0 || alphabet.empty() || argc % 2 == 0 ||
      (order != "source" && order != "metric") || (via != "answers" && via != "inline") ||
      (kind != "fleet" && kind != "random" && kind != "sentinel" && kind != "long" && kind != "compile") ||
      (kind == "random") != (len > 0)) {
    std::fprintf(stderr,
                 "usage: korvane_pattern_bench [--names N] [--metrics M] [--len L] [--alphabet A] [--runs R]\n"
                 "                             [--kind fleet|sentinel|long|compile] [--order source|metric]\n"
                 "                             [--reads metrics,ids,count] [--via answers|inline] [--pattern P]...\n");
    return 2;
  }
  if (kind == "compile") return compileFigures(patterns);
  if (patterns.empty()) {
    if (kind == "fleet") {
      patterns = {"^web[0-9]{1,3}$", "(db|cache)-[a-z]+[0-9]*", "^web-[a-z]+[0-9]{1,4}\\.dc[12]\\.", "example\\.com$",
                  "dc3", "^(api|lb)-"};
    } else if (kind == "sentinel" || kind == "long") {
      patterns = {"web", "(db|cache)-[a-z]+[0-9]*", "^([a-z0-9-]{1,63}\\.){1,5}[a-z]{2,}$", "^([a-z]*-?)*[0-9]$",
                  "[a-z]{1,200}x[0-9]", "(\\Bx)*\\ba{0,200}\\b"};
    } else {
      patterns = {"[ab]*a[ab]{20}c", "[ab]*a[ab]{250}c", "a.{120}b.{120}c"};
    }
  }

  korvane_test::TempTree tree("korvane-pattern-bench");
  const std::string dir = tree.Path() + "/";
  dal::SeriesStore files({dir, false});
  auto [db, err] = dal::openMainDB(dir + "main.db", files);
  if (err) {
    std::fprintf(stderr, "main.db did not open\n");
    return 1;
  }
  const std::vector<std::string> srcs = kind == "fleet"      ? fleetNames(names)
                                        : kind == "sentinel" ? sentinelNames(names)
                                        : kind == "long"     ? longNames(names)
                                                             : hostileNames(names, len, alphabet);
  {
    dal::sqlite::SqlError e = db->db().Exec("BEGIN");
    dal::sqlite::Statement src = db->db().Prepare("INSERT INTO source (name) VALUES (?)", &e);
    dal::sqlite::Statement ser = db->db().Prepare("INSERT INTO series (source, metric) VALUES (?, ?)", &e);
    for (const std::string& s : srcs) {
      auto use = src.Use();
      src.BindAll(s);
      if (!e) e = src.Run();
    }
    // In the order a fleet's agents report (each its series together), or
    // one metric of every source after another.
    const bool bySource = order == "source";
    for (int i = 0; i < names * metrics; ++i) {
      const int s = bySource ? i / metrics : i % names;
      const int m = bySource ? i % metrics : i / names;
      auto use = ser.Use();
      ser.BindAll(srcs[static_cast<std::size_t>(s)], "sys.metric." + std::to_string(m));
      if (!e) e = ser.Run();
    }
    if (!e) e = db->db().Exec("COMMIT");
    if (e) {
      std::fprintf(stderr, "filling main.db: %s\n", e.message.c_str());
      return 1;
    }
  }
  const auto rows = static_cast<std::uint64_t>(names) * static_cast<std::uint64_t>(metrics);
  std::printf("%d sources x %d series (%llu rows, inserted by %s), names %s, %d runs each\n", names, metrics,
              static_cast<unsigned long long>(rows), order.c_str(),
              kind == "fleet"      ? "of a fleet"
              : kind == "sentinel" ? "of 250 bytes 0x01 and a number"
              : kind == "long"     ? "of 250 letters and 5 digits"
                                   : ("of " + std::to_string(len) + " characters of \"" + alphabet + "\"").c_str(),
              runs);
  for (const char* sql : {"SELECT id FROM series WHERE source REGEXP ? AND metric=?",
                          "SELECT DISTINCT metric AS m FROM series WHERE source REGEXP ? ORDER BY m COLLATE NOCASE ASC",
                          "SELECT COUNT(*) FROM source WHERE name REGEXP ?"}) {
    dal::sqlite::SqlError e;
    dal::sqlite::Statement plan = db->db().Prepare(std::string("EXPLAIN QUERY PLAN ") + sql, &e);
    std::string steps;
    while (plan.Step(&e) == dal::sqlite::StepResult::kRow) steps += " / " + plan.ColumnText(3);
    std::printf("  plan of %s:%s\n", sql, steps.c_str());
  }

  std::shared_ptr<dal::GroupMatches> matches;
  for (const std::string& p : patterns) {
    // Each pattern on answers of its own, so that every first read matches.
    if (via == "answers") {
      if (matches) matches->Stop();
      matches = std::make_shared<dal::GroupMatches>();
      matches->Start();
    }
    (void)db->db().Exec("DELETE FROM sourcegroup");
    dal::sqlite::SqlError e;
    dal::sqlite::Statement g = db->db().Prepare("INSERT INTO sourcegroup (name, type, config) VALUES ('g', 2, ?)", &e);
    g.BindAll(p);
    (void)g.Run();
    std::printf("pattern %s\n", p.c_str());
    for (const Read read : {Read{"metrics", rows}, Read{"ids", rows}, Read{"count", static_cast<std::uint64_t>(names)}}) {
      if (reads.find(read.name) == std::string::npos) continue;
      double first = 0, best = 1e300, peak = 0, held = 0;
      bool failed = false;
      std::string outcome;
      for (int r = 0; r < runs; ++r) {
        resetPeakRss();
        const auto t0 = Clock::now();
        if (std::strcmp(read.name, "metrics") == 0) {
          auto [list, rerr] = readVia(matches, [&] { return db->CrossTable().GetMetricsForSourceGroup("g"); }, &held);
          failed = static_cast<bool>(rerr);
          outcome = rerr ? "failed: " + std::string(rerr.Message()) : std::to_string(list.size()) + " metrics";
        } else if (std::strcmp(read.name, "ids") == 0) {
          dal::SeriesQuery q;
          q.source = "g";
          q.metric = "sys.metric.7";
          q.from = 1;
          q.to = 2;
          q.combineType = 1;
          auto [ids, found, rerr] = readVia(matches, [&] { return db->CrossTable().ResolveGroup(q); }, &held);
          failed = static_cast<bool>(rerr);
          outcome = rerr ? "failed: " + std::string(rerr.Message()) : std::to_string(ids.size()) + " series";
        } else {
          auto [has, rerr] = readVia(matches, [&] { return db->SourceGroups().SourceGroupHasSources("g"); }, &held);
          failed = static_cast<bool>(rerr);
          outcome = rerr ? "failed: " + std::string(rerr.Message()) : has ? "has members" : "no members";
        }
        const double s = std::chrono::duration<double>(Clock::now() - t0).count();
        if (r == 0) first = s;
        best = std::min(best, s);
        peak = std::max(peak, peakRssMiB());
      }
      // A read that failed ran over part of the rows only.
      const std::string rate =
          failed ? "" : fmt::format(", {:9.0f} rows/s, {:6.2f} us/row", static_cast<double>(read.rows) / best,
                                    best * 1e6 / static_cast<double>(read.rows));
      std::printf("  %-8s %8.4f s first, %8.4f s best%s, %8.4f s held, peak RSS %6.1f MiB: %s\n", read.name, first,
                  best, rate.c_str(), held, peak, outcome.c_str());
      std::fflush(stdout);
    }
  }
  if (matches) matches->Stop();
  db->close();
  return 0;
}
