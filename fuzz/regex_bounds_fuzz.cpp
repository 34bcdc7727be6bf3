// The bounds of a source group's POSIX pattern (models::RegexBoundProblem),
// with the C library behind them as the server uses it. Input: the pattern, a
// NUL byte, a source name (bytes outside the name alphabet dropped, at most
// 255 kept). A pattern the check takes is compiled with the server's flags
// and run over the name: its compilation must stay under a CPU second (the
// bounds hold it to milliseconds), and the whole run within libFuzzer's
// -timeout and -rss_limit_mb, so that a pattern that costs seconds or GiBs
// and passes the check is found.
#include <regex.h>
#include <time.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz.h"
#include "models/regex_bounds.h"

namespace {

double threadSeconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

bool nameByte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '.' ||
         c == '-';
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  const std::size_t nul = in.find('\0');
  const std::string rx(in.substr(0, nul));
  std::string name;
  if (nul != std::string_view::npos) {
    for (char c : in.substr(nul + 1)) {
      if (nameByte(c) && name.size() < 255) name += c;
    }
  }
  if (name.empty()) name = "web01.example-host_2";

  const std::string problem = models::RegexBoundProblem(rx);
  if (!problem.empty()) return 0;
  const double start = threadSeconds();
  regex_t compiled;
  const int rc = regcomp(&compiled, rx.c_str(), REG_EXTENDED | REG_ICASE | REG_NOSUB);
  const double took = threadSeconds() - start;
  if (took >= 1.0) std::fprintf(stderr, "pattern taken by the check compiled in %.2f s\n", took);
  FUZZ_CHECK(took < 1.0);
  if (rc != 0) return 0;
  (void)regexec(&compiled, name.c_str(), 0, nullptr, 0);
  regfree(&compiled);
  return 0;
}
