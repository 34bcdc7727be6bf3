// models name patterns: the three name checks that every validity check of the
// shared records uses. They match exactly what these expressions match, with
// counts in characters (UTF-8 code points; a byte that starts no valid
// sequence counts as one character):
//   name pattern         ^[_a-zA-Z0-9.-]{1,255}$   sources, groups, services, dashboards
//   metric name pattern  ^[^<> ]{1,128}$           the metric of a REST report
//   graph title pattern  ^[^<>]{1,64}$             graph names (line feeds allowed)
// Stateless matchers built into the code, so there is nothing to compile at
// start; any thread may call them. GraphTitle fits a text made by a program
// (a monitor's or the agent's graph titles, which hold names found on the
// host or service) to the graph title pattern.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace models {

bool MatchesNamePattern(std::string_view s);
bool MatchesMetricNamePattern(std::string_view s);
bool MatchesGraphTitlePattern(std::string_view s);

// What the name pattern refuses in name, in words for the one who chose the
// name ("the name \"a b\" does not follow the rule: ..."); "" when it matches.
std::string NamePatternProblem(std::string_view name);

// The most characters of a graph title.
inline constexpr std::size_t kGraphTitleMax = 64;

// text as a graph title that matches the graph title pattern when text is
// not empty: '<' and '>' become U+2039 and U+203A, and a text of more than
// kGraphTitleMax characters keeps its first kGraphTitleMax - 1 followed by
// U+2026 (an ellipsis). Any other text is returned as it is.
std::string GraphTitle(std::string_view text);

}  // namespace models
