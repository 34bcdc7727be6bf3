// models source pattern: the pattern of a source group of the POSIX kind,
// read as the C library's regcomp reads an extended expression with the
// server's flags (letters of either case alike, no sub-matches, no
// REG_NEWLINE) under the server's "C" locale, and matched by RE2, whose time
// is linear in the name for every pattern it takes and whose memory is bounded
// (kSourcePatternMaxMem). One reading and one matcher for every user: the web
// API's and the REST API's checks of a new pattern (SourcePatternProblem,
// through apis::IsValidRegex), storage's `regexp` SQL function (dal/regexp.cpp,
// SourcePattern::Compile), the checks of stored groups
// (StoredSourcePatternProblem) and the words the pages show beside a stored
// pattern (SourcePatternAdvice). Any thread: the verdict on each text is kept
// in a bounded memo shared by all callers and computed once (a caller of a
// text being judged waits for that verdict); a compiled pattern is immutable
// and shared between threads.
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
// character are a word's edge; an escaped capital letter other than \B \S \W
// is that letter of either case, an escaped small letter other than \b \s \w
// a position no character fills (so "\d" matched no name).
//
// Two readings. A stored pattern (Compile, StoredSourcePatternProblem) is
// refused only where it cannot be matched as the C library matched it, or
// would cost too much: a back-reference ("\1" to "\9": no matcher whose time
// is bounded takes one); "\<" and "\>" elsewhere (RE2 has no such anchor); a
// count above 1,000 or counts nested past a product of 1,000; a program of
// more than kSourcePatternMaxProgram instructions; more than
// kSourcePatternMaxBytes bytes; a NUL byte. A new pattern (SourcePatternProblem)
// is refused for those and for an escaped letter other than the C library's
// classes and anchors, which never meant what it means elsewhere ("\d" a
// digit, "\A" the start); SourcePatternAdvice gives the words for such a
// stored one.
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
// The most instructions a pattern's program may have, as RE2 compiles it
// (RE2::ProgramSize): what bounds its compile time and memory, and the work
// per byte of a name where its states cannot be kept. Realistic patterns are
// far within it: ".{1,1000}" is 2,003, the host-name pattern
// "^([a-z0-9-]{1,63}\.){1,5}[a-z]{2,}$" 1,269 (1,901 before RE2 flattens it).
// RE2's compiler stops once the program passes it (the check compiles with a
// max_mem that allows no more), so a larger pattern is refused without being
// compiled whole.
inline constexpr int kSourcePatternMaxProgram = 12000;
// The memory RE2 may use for one compiled pattern: its programs and the
// states its matcher keeps (beyond it, it matches without keeping them, as
// fast in the name's length, slower per byte: "[a-z]{1,200}x[0-9]" over
// names of 255 'a' took 0.16 ms a name at 4 MiB, 0.006 ms at 16 MiB).
inline constexpr std::int64_t kSourcePatternMaxMem = std::int64_t{16} << 20;

class SourcePattern {
 public:
  // The compiled rx as a stored pattern is read; nullopt with *problem set to
  // the words when it is refused (*problem is left alone otherwise), without
  // compiling it again when the memo knows it is refused. "" compiles and
  // matches every name.
  static std::optional<SourcePattern> Compile(std::string_view rx, std::string* problem);

  // Whether the pattern matches somewhere in name.
  bool Matches(std::string_view name) const;

  // The pattern as RE2 reads it, and the size of its program (tests and
  // benchmarks).
  const std::string& Translated() const;
  int ProgramSize() const;

 private:
  explicit SourcePattern(std::shared_ptr<const re2::RE2> re) : re_(std::move(re)) {}
  std::shared_ptr<const re2::RE2> re_;
};

// The check of a new pattern (both APIs' create and update): "" when rx may
// be stored; otherwise the words that say why not: the compiler's message, a
// refusal of the stored reading, or the words on an escaped letter.
std::string SourcePatternProblem(std::string_view rx);

// The check of a stored pattern: "" when SourcePattern::Compile takes rx (an
// escaped letter included); otherwise why it cannot be read.
std::string StoredSourcePatternProblem(std::string_view rx);

// The words to show beside a stored pattern that is read but that the check
// of a new pattern refuses (an escaped letter: what it selects here and what
// to write instead); "" when there are none (the pattern is taken, or it
// cannot be read at all: StoredSourcePatternProblem then says why).
std::string SourcePatternAdvice(std::string_view rx);

// Whether problem (the words of SourcePatternProblem, StoredSourcePatternProblem
// or Compile) says that the pattern is not written correctly, in one of the C
// library's messages ("Unmatched ( or \\("), rather than that it is refused
// for what it uses or would cost.
bool SourcePatternMalformed(std::string_view problem);

}  // namespace models
