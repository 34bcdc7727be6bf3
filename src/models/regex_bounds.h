// models regex bounds: the one check of a source group's POSIX pattern before
// the C library's regcomp sees it. regcomp recurses once per group level (a
// deep nesting ends the process on its stack), expands every bounded
// repetition into copies ({1,100} nested three deep is a million copies and
// a GiB), and its closures grow with the square of the alternatives; regexec
// backtracks without bound on a back-reference. The check reads the pattern
// as glibc reads a POSIX extended expression (brackets, escapes, bounds) and
// refuses one past any bound below, in words that name the bound. The web
// API's and the REST API's group checks (apis::IsValidRegex) and storage's
// `regexp` function (dal/regexp.cpp, on whichever thread runs a statement)
// call it; stateless, any thread.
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
// bound.
std::string RegexBoundProblem(std::string_view rx);

// The pattern to compile for matching rx, "" when rx is past a bound.
// regexec tries a pattern from each position of a text in turn unless it can
// match at the start only: "[ab]*a[ab]{250}c" costs seconds and hundreds of
// MiB per 255-character name as it is. Its single-pass form "^.*(rx)" costs
// milliseconds: for a match without the positions of groups (REG_NOSUB) and
// without REG_NEWLINE, it takes exactly the texts in which rx matches
// somewhere ("^" and "$" inside rx still match only at the text's ends, word
// anchors look at the same characters; a ')' that closes no group, an
// ordinary character, is escaped). The form adds a level of groups, four
// elements and an anchor to a pattern within the bounds: at their edges
// regcomp still takes it in milliseconds, and regexec a few milliseconds per
// name (fuzz/regex_bounds_fuzz.cpp holds both to a CPU limit). rx itself
// when each of its alternatives starts with "^" (it already runs once, from
// the start) or when regcomp refuses it (it says why).
std::string RegexSinglePassForm(std::string_view rx);

}  // namespace models
