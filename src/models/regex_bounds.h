// models regex bounds: the one check of a source group's POSIX pattern before
// the C library's regcomp sees it. regcomp recurses once per group level (a
// deep nesting ends the process on its stack), expands every bounded
// repetition into copies ({1,100} nested three deep is a million copies and
// a GiB), and its closures grow with the square of the alternatives; regexec
// backtracks without bound on a back-reference. The check reads the pattern
// as glibc reads a POSIX extended expression (brackets, escapes, bounds) and
// refuses one past any bound below, in words that name the bound. It also
// gives the form that a pattern is matched in, one pass over a name instead
// of one from each position. The web API's and the REST API's group checks
// (apis::IsValidRegex) and storage's `regexp` function (dal/regexp.cpp, on
// whichever thread runs a statement) call it; stateless, any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace models {

// The bounds. At these edges regcomp takes a few milliseconds and a few MiB
// (fuzz/regex_bounds_fuzz.cpp compiles every pattern it takes under a CPU
// second).
inline constexpr std::size_t kRegexMaxBytes = 1024;
// Levels of groups inside groups.
inline constexpr int kRegexMaxDepth = 32;
// '|' in the pattern.
inline constexpr std::size_t kRegexMaxAlternatives = 256;
// The product of the counts of repetitions nested around any part of the
// pattern ({2,5} counts 5, {3,} 4, + 2, * and ? 1): a source name has at
// most 255 characters, so no count needs to be higher.
inline constexpr std::uint64_t kRegexMaxRepeatProduct = 255;
// The elements regcomp builds once every repetition is expanded into its
// copies (a character, a bracket expression, a group, an operator: about one
// each).
inline constexpr std::uint64_t kRegexMaxExpanded = 1024;
// Elements that may match nothing, one after another ("(a?){1,100}"), make
// regcomp's closures grow with the square of their run: the run times the
// expanded elements is bounded.
inline constexpr std::uint64_t kRegexMaxClosureWork = 262144;
// regcomp copies the closure after each anchor (^ $ \b \B \< \> \` \')
// for each condition it carries: anchors times the run squared is bounded.
inline constexpr std::uint64_t kRegexMaxAnchorWork = 16384;

// "" when the POSIX extended pattern rx is within every bound (it may still
// not compile: regcomp says why); otherwise the words of the first bound it
// is past, e.g. "groups nest 30000 levels deep; at most 32 are taken". A
// back-reference (\1 to \9) is refused too: matching one backtracks without
// bound. So is a pattern whose single-pass form (below) is past a bound, the
// form's one more level of groups and few more elements given; the words then
// begin "matched in one pass over a name".
std::string RegexBoundProblem(std::string_view rx);

// A character that no source name holds (the name pattern takes letters,
// digits, '_', '.' and '-').
inline constexpr char kRegexSentinel = '\x01';

// How to match a pattern over a text in one pass: regexec tries a pattern
// from each position of a text in turn unless it can match at the start
// only, and "[ab]*a[ab]{250}c" costs seconds and hundreds of MiB per
// 255-character name as it is, milliseconds in one pass.
struct RegexSinglePass {
  std::string pattern;         // what regcomp compiles; "" for a pattern past a bound
  bool afterSentinel = false;  // run over kRegexSentinel followed by the text
};

// The single-pass form of rx. For a match without the positions of groups
// (REG_NOSUB) and without REG_NEWLINE, it takes exactly the texts in which rx
// matches somewhere:
//   - rx itself when each of its alternatives starts with "^" (it already
//     runs once, from the start) or when regcomp refuses it (it says why);
//   - "\x01.*(rx)" after the sentinel, over the sentinel and the text, when
//     rx has no "^" or "\`": regexec starts only at the sentinel, the pattern's
//     first character, and the other anchors see the same characters;
//   - else "^.*(rx)", whose anchor regcomp pays for more; "^" inside rx still
//     matches only at the text's start, but after a line feed that ".*" took
//     the C library takes it for a line's start (no source name has one).
// A ')' in rx that closes no group (an ordinary character) is escaped.
// Within the bounds regcomp takes the form in milliseconds, and regexec a few
// milliseconds per name (fuzz/regex_bounds_fuzz.cpp holds both to a CPU
// limit).
RegexSinglePass RegexSinglePassForm(std::string_view rx);

}  // namespace models
