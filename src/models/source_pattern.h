// models source pattern: the pattern of a source group of the POSIX kind,
// read as the C library's regcomp reads an extended expression with the
// server's flags (letters of either case alike, no sub-matches, no
// REG_NEWLINE) under the server's "C" locale, and matched by RE2, whose time
// is linear in the name for every pattern it takes and whose memory is bounded
// (kSourcePatternMaxMem). One reading and one matcher for every user: the web
// API's and the REST API's checks of a pattern before it is stored
// (apis::IsValidRegex), storage's `regexp` SQL function (dal/regexp.cpp) and
// the checks of stored groups. Stateless functions; a compiled pattern is
// immutable and may be shared between threads.
//
// A pattern selects exactly the names regcomp/regexec selected (bytes, not
// characters; "^" and "$" at the ends of the name only, never at a line feed;
// "." and a negated bracket expression take a line feed; letters folded by
// ASCII's rules only; a match anywhere in the name counts) or is refused in
// words. regcomp's own refusals keep its messages ("Unmatched ( or \(").
// Written forms that RE2 reads otherwise are translated exactly: "{,n}" is
// "{0,n}"; a backslash in a bracket expression is a backslash; "\w \W \s \S
// \b \B \` \'" are the C library's classes and anchors; "[[.x.]]" and
// "[[=x=]]" are the character x; stacked repetitions ("a+?", "a**") repeat the
// repetition; "\<" right before and "\>" right after what can only be a word
// character are a word's edge. Refused, with words: a back-reference ("\1" to
// "\9": no matcher whose time is bounded takes one); "\<" and "\>" elsewhere
// (RE2 has no such anchor; "\b" is offered); an escaped letter other than
// those above ("\d" was the letter d to the C library, which then matched no
// name with it); a count above 1,000 or counts nested past a product of
// 1,000; a pattern of more than kSourcePatternMaxPositions positions written
// out, or whose program would pass kSourcePatternMaxMem; a pattern longer
// than kSourcePatternMaxBytes; a NUL byte.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace re2 {
class RE2;
}

namespace models {

// The longest pattern taken. A longer one is mostly a list of names, which a
// list group holds without a pattern.
inline constexpr std::size_t kSourcePatternMaxBytes = 1024;
// The most a count ("{m,n}") may be, and the most the counts nested in each
// other may multiply to (RE2's own limits).
inline constexpr int kSourcePatternMaxCount = 1000;
// The positions a pattern may have once its counted parts are written out
// ("[a-z]{1,63}" is 63): what bounds the program RE2 compiles, its compile
// time and the work per byte of a name.
inline constexpr std::uint64_t kSourcePatternMaxPositions = 4096;
// The memory RE2 may use for one compiled pattern: its programs and the
// states its matcher keeps (beyond it, it matches without keeping them, as
// fast in the name's length, slower per byte: "[a-z]{1,200}x[0-9]" over
// names of 255 'a' took 0.16 ms a name at 4 MiB, 0.006 ms at 16 MiB).
inline constexpr std::int64_t kSourcePatternMaxMem = std::int64_t{16} << 20;

class SourcePattern {
 public:
  // The compiled rx; nullopt with *problem set to the words when it is
  // refused (*problem is left alone otherwise). "" compiles and matches
  // every name.
  static std::optional<SourcePattern> Compile(std::string_view rx, std::string* problem);

  // Whether the pattern matches somewhere in name.
  bool Matches(std::string_view name) const;

  // The pattern as RE2 reads it (tests and benchmarks).
  const std::string& Translated() const;

 private:
  explicit SourcePattern(std::shared_ptr<const re2::RE2> re) : re_(std::move(re)) {}
  std::shared_ptr<const re2::RE2> re_;
};

// "" when rx is taken (SourcePattern::Compile compiles it); otherwise the
// words that say why not: the compiler's message or the refusal.
std::string SourcePatternProblem(std::string_view rx);

// Whether problem (the words of SourcePatternProblem or Compile) says that the
// pattern is not written correctly, in one of the C library's messages
// ("Unmatched ( or \\("), rather than that it is refused for what it uses
// or would cost.
bool SourcePatternMalformed(std::string_view problem);

}  // namespace models
