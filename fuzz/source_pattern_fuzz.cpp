// A source group's pattern as the server reads and matches a stored one
// (models::SourcePattern, RE2 behind it; escaped letters included) against
// the C library's regcomp/regexec with the flags the server used before
// (extended, case folded, no sub-matches), in the C locale. Input: the pattern, then names,
// each after a NUL byte (at most 8, 64 bytes each). Each name is tried as it
// is (any bytes but NUL) and mapped onto the name alphabet (letters, digits,
// '.', '-', '_'), and so is the pattern itself.
//   - A pattern both take: the same answer for every name.
//   - A pattern regcomp refuses is refused, with regcomp's message when the
//     refusal is one of its messages (not one of the server's own words).
//   - A pattern regcomp takes is never refused with one of its messages, and
//     RE2 never refuses what the translation wrote for other reasons than
//     its two limits (counts and the program's size).
//   - The checks agree with the reading: a stored pattern is refused exactly
//     when Compile refuses it, in the same words; a new one for those words
//     or for an escaped letter, whose words are then shown beside a stored
//     one.
//   - A pattern the server takes, matched over many long names, as one read
//     over a fleet's sources matches it: its time grows with the names' bytes
//     only and its memory stays within RE2's (-timeout and -rss_limit_mb).
// The C library's cost has no bound: patterns longer than 64 bytes, with
// more than 6 repetition operators, more than two of them one after another,
// or whose copies multiply past 64 are
// only compiled and matched by the server's matcher, so that the oracle stays
// cheap under libFuzzer's -timeout (stacked stars around anchors took regcomp
// seconds).
#include <regex.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz.h"
#include "models/source_pattern.h"

namespace {

constexpr int kFlags = REG_EXTENDED | REG_ICASE | REG_NOSUB;
constexpr std::size_t kOracleMaxPattern = 64;
constexpr std::size_t kOracleMaxRepeats = 6;
constexpr std::uint64_t kOracleMaxProduct = 64;
constexpr std::size_t kMaxNames = 8;
constexpr std::size_t kMaxName = 64;
constexpr std::size_t kManyNames = 512;
constexpr std::size_t kLongName = 255;

// The copies regcomp may make of parts of rx, coarsely: the product of what
// each repetition operator makes ('+', '*', '?' two, "{m,n}" n or m + 1),
// nested or not. Above a few dozen, its copies and their closures may cost
// seconds ("a**{0,20}" around anchors).
std::uint64_t copiesProduct(std::string_view rx) {
  std::uint64_t product = 1;
  auto times = [&](std::uint64_t n) { product = std::min<std::uint64_t>(product * std::max<std::uint64_t>(n, 1), 1 << 30); };
  for (std::size_t i = 0; i < rx.size(); ++i) {
    if (rx[i] == '+' || rx[i] == '*' || rx[i] == '?') times(2);
    if (rx[i] != '{') continue;
    std::uint64_t numbers[2] = {0, 0};
    std::size_t which = 0;
    for (++i; i < rx.size() && rx[i] != '}'; ++i) {
      if (rx[i] == ',') which = 1;
      if (rx[i] >= '0' && rx[i] <= '9') {
        numbers[which] = std::min<std::uint64_t>(numbers[which] * 10 + static_cast<std::uint64_t>(rx[i] - '0'), 1 << 20);
      }
    }
    times(std::max(numbers[0] + 1, numbers[1]));
  }
  return product;
}

// The longest run of repetition operators one after another ("x+++",
// "x*{2}?"): the C library makes copies of copies for each, and its closures
// over them grow past any budget around an anchor ("(\\bx?)+++++" ran for
// minutes), where one more operator changes nothing a pattern says.
std::size_t stackedRepeats(std::string_view rx) {
  std::size_t longest = 0, run = 0;
  for (std::size_t i = 0; i < rx.size(); ++i) {
    const bool op = rx[i] == '+' || rx[i] == '*' || rx[i] == '?' || rx[i] == '{';
    if (rx[i] == '{') {
      while (i < rx.size() && rx[i] != '}') ++i;
    }
    run = op ? run + 1 : 0;
    longest = std::max(longest, run);
  }
  return longest;
}

// Name i of a fleet made from the given names: one of them repeated to the
// length of a long source name, ending in i's digits so that no two are the
// same.
std::string fleetName(const std::vector<std::string>& names, std::size_t i) {
  const std::string& base = names[i % names.size()];
  const std::string tail = std::to_string(i);
  std::string out;
  while (!base.empty() && out.size() + tail.size() < kLongName) out += base;
  out.resize(std::min(out.size(), kLongName - tail.size()));
  return out + tail;
}

std::string onAlphabet(std::string_view s) {
  static constexpr std::string_view kAlphabet = "abAB01.-_xyzWEB9";
  std::string out;
  for (char c : s) out += kAlphabet[static_cast<unsigned char>(c) % kAlphabet.size()];
  return out;
}

// Whether regexec may answer otherwise than the pattern says: the C library
// loses the condition of an anchor in the copies it makes of a group repeated
// by a count or '+' ("(^x){2}b" matches "xxb", "(\\b|x){2}b" matches "cxb"),
// where RE2 answers as the pattern says. Read coarsely: an anchor anywhere
// and a ')' repeated so.
bool copiesAnAnchor(std::string_view rx) {
  bool anchor = false;
  bool copied = false;
  for (std::size_t i = 0; i < rx.size(); ++i) {
    if (rx[i] == '^' || rx[i] == '$') anchor = true;
    if (rx[i] == '\\' && i + 1 < rx.size() && std::string_view("bB<>`'").find(rx[i + 1]) != std::string_view::npos) {
      anchor = true;
    }
    if (rx[i] == ')') {
      for (std::size_t k = i + 1; k < rx.size() && std::string_view("*+?{}0123456789,").find(rx[k]) != std::string_view::npos; ++k) {
        if (rx[k] == '+' || rx[k] == '{') copied = true;
      }
    }
  }
  return anchor && copied;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto [pattern, rest] = fuzz::SplitAtNul(fuzz::Text(data, size));
  const std::string rx(pattern);
  std::vector<std::string> names = {"", rx, onAlphabet(rx)};
  while (!rest.empty() && names.size() < 3 + 2 * kMaxNames) {
    auto [name, after] = fuzz::SplitAtNul(rest);
    names.emplace_back(name.substr(0, kMaxName));
    names.push_back(onAlphabet(names.back()));
    rest = after;
  }

  std::string problem;
  const std::optional<models::SourcePattern> ours = models::SourcePattern::Compile(rx, &problem);
  const std::string fresh = models::SourcePatternProblem(rx);
  const std::string advice = models::SourcePatternAdvice(rx);
  if (!ours) {
    FUZZ_CHECK(!problem.empty());
    if (problem.rfind("it could not be compiled", 0) == 0) {
      std::fprintf(stderr, "pattern [%s]: RE2 refused its translation: %s\n", rx.c_str(), problem.c_str());
      FUZZ_CHECK(false);
    }
    FUZZ_CHECK(models::StoredSourcePatternProblem(rx) == problem);
    FUZZ_CHECK(fresh == problem);
    FUZZ_CHECK(advice.empty());
  } else {
    FUZZ_CHECK(models::StoredSourcePatternProblem(rx).empty());
    FUZZ_CHECK(fresh.empty() == advice.empty());
    FUZZ_CHECK(fresh.empty() || fresh.find("\" is not taken: here") != std::string::npos);
    for (const std::string& n : names) (void)ours->Matches(n);
    for (std::size_t i = 0; i < kManyNames; ++i) (void)ours->Matches(fleetName(names, i));
  }
  if (rx.size() > kOracleMaxPattern || copiesProduct(rx) > kOracleMaxProduct || stackedRepeats(rx) > 2 ||
      static_cast<std::size_t>(std::count_if(rx.begin(), rx.end(), [](char c) {
        return c == '*' || c == '+' || c == '?' || c == '{';
      })) > kOracleMaxRepeats) {
    return 0;
  }

  regex_t compiled;
  const int rc = regcomp(&compiled, rx.c_str(), kFlags);
  if (rc != 0) {
    std::array<char, 256> buf{};
    regerror(rc, &compiled, buf.data(), buf.size());
    if (ours) std::fprintf(stderr, "pattern [%s]: regcomp refuses it (%s), the server takes it\n", rx.c_str(), buf.data());
    FUZZ_CHECK(!ours);
    if (models::SourcePatternMalformed(problem) && problem != buf.data()) {
      std::fprintf(stderr, "pattern [%s]: regcomp says \"%s\", the server \"%s\"\n", rx.c_str(), buf.data(),
                   problem.c_str());
      FUZZ_CHECK(false);
    }
    return 0;
  }
  if (!ours) {
    if (models::SourcePatternMalformed(problem)) {
      std::fprintf(stderr, "pattern [%s]: regcomp takes it, the server says \"%s\"\n", rx.c_str(), problem.c_str());
    }
    FUZZ_CHECK(!models::SourcePatternMalformed(problem));
    regfree(&compiled);
    return 0;
  }
  if (copiesAnAnchor(rx)) {
    regfree(&compiled);
    return 0;
  }
  // The C library took a line feed that the pattern takes beside "^" or "$"
  // for a line's end ("a$." matched "a\nb", "^b" did not); the name's ends
  // are the only ones here.
  const bool anchorBesideLineFeed = rx.find_first_of("^$") != std::string::npos;
  for (const std::string& n : names) {
    if (anchorBesideLineFeed && n.find('\n') != std::string::npos) continue;
    const bool want = regexec(&compiled, n.c_str(), 0, nullptr, 0) == 0;
    if (ours->Matches(n) != want) {
      std::fprintf(stderr, "pattern [%s] (as [%s]): regexec %s [%s], the server does %s\n", rx.c_str(),
                   ours->Translated().c_str(), want ? "matches" : "does not match", n.c_str(), want ? "not" : "");
      FUZZ_CHECK(false);
    }
  }
  regfree(&compiled);
  return 0;
}
