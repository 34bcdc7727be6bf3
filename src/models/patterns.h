// models name patterns: the three name checks that every validity check of the
// shared records uses. They match exactly what these expressions match, with
// counts in characters (UTF-8 code points; a byte that starts no valid
// sequence counts as one character):
//   name pattern         ^[_a-zA-Z0-9.-]{1,255}$   sources, groups, services, dashboards
//   metric name pattern  ^[^<> ]{1,128}$           the metric of a REST report
//   graph title pattern  ^[^<>]{1,64}$             graph names (line feeds allowed)
// Stateless matchers built into the code, so there is nothing to compile at
// start; any thread may call them.
#pragma once

#include <cstddef>
#include <string_view>

namespace models {

bool MatchesNamePattern(std::string_view s);
bool MatchesMetricNamePattern(std::string_view s);
bool MatchesGraphTitlePattern(std::string_view s);

}  // namespace models
