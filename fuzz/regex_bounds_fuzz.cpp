// The bounds of a source group's POSIX pattern (models::RegexBoundProblem)
// and the single-pass form it is matched in (models::RegexSinglePassForm,
// run over the text after a sentinel or as it is), with the C library behind
// them as the server uses it. Input: the pattern, a NUL byte, a source name
// (bytes outside the name alphabet dropped, at most 255 kept). A pattern the
// check takes is compiled with the server's flags, as it is and in its form:
// each compilation must stay under a CPU second (the bounds hold it to
// milliseconds), the form must compile exactly when the pattern does and take
// the name (its first 40 bytes) exactly when the pattern does, and one match
// of the form over the name repeated to 255 bytes must stay under a quarter
// of a CPU second (the pattern as it is took seconds for some). The whole run
// stays within libFuzzer's -timeout and -rss_limit_mb, so that a pattern that
// costs seconds or GiBs and passes the check is found.
#include <regex.h>
#include <time.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include "fuzz.h"
#include "models/regex_bounds.h"

namespace {

constexpr int kFlags = REG_EXTENDED | REG_ICASE | REG_NOSUB;
constexpr double kCompileLimit = 1.0;
constexpr double kMatchLimit = 0.25;
constexpr std::size_t kShortName = 40;

double threadSeconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

bool nameByte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '.' ||
         c == '-';
}

// Compiles rx into *out under the CPU limit; whether it compiled.
bool compile(const std::string& rx, regex_t* out) {
  const double start = threadSeconds();
  const int rc = regcomp(out, rx.c_str(), kFlags);
  const double took = threadSeconds() - start;
  if (took >= kCompileLimit) std::fprintf(stderr, "pattern [%s] taken by the check compiled in %.2f s\n", rx.c_str(), took);
  FUZZ_CHECK(took < kCompileLimit);
  return rc == 0;
}

bool matches(const regex_t* rx, const std::string& text) { return regexec(rx, text.c_str(), 0, nullptr, 0) == 0; }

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
  const models::RegexSinglePass single = models::RegexSinglePassForm(rx);
  const std::string& form = single.pattern;
  // The text as the form is run over it.
  auto asRun = [&](const std::string& text) {
    return single.afterSentinel ? std::string(1, models::kRegexSentinel) + text : text;
  };
  // A form for every pattern the check takes (the empty pattern is its own).
  FUZZ_CHECK(problem.empty() ? !form.empty() || rx.empty() : form.empty());
  if (!problem.empty()) return 0;

  regex_t asWritten;
  const bool compiles = compile(rx, &asWritten);
  regex_t inForm;
  const bool formCompiles = form == rx ? compiles : compile(form, &inForm);
  if (compiles != formCompiles) {
    std::fprintf(stderr, "pattern [%s] %s, its form [%s] %s\n", rx.c_str(), compiles ? "compiles" : "does not compile",
                 form.c_str(), formCompiles ? "does" : "does not");
  }
  FUZZ_CHECK(compiles == formCompiles);
  if (!compiles) return 0;
  const regex_t* run = form == rx ? &asWritten : &inForm;

  // The same answer over a short name, which the pattern as it is matches quickly.
  const std::string shortName = name.substr(0, kShortName);
  const bool want = matches(&asWritten, shortName);
  if (matches(run, asRun(shortName)) != want) {
    std::fprintf(stderr, "pattern [%s] %s [%s], its form [%s] does not\n", rx.c_str(), want ? "matches" : "does not match",
                 shortName.c_str(), form.c_str());
    FUZZ_CHECK(false);
  }

  // One pass over a name of the longest kind.
  std::string longName;
  while (longName.size() < 255) longName += name;
  longName.resize(255);
  const double start = threadSeconds();
  (void)matches(run, asRun(longName));
  const double took = threadSeconds() - start;
  if (took >= kMatchLimit) std::fprintf(stderr, "pattern [%s] matched in %.2f s as [%s]\n", rx.c_str(), took, form.c_str());
  FUZZ_CHECK(took < kMatchLimit);

  regfree(&asWritten);
  if (form != rx) regfree(&inForm);
  return 0;
}
