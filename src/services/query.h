// services URL queries: the query of a monitor's URL parsed into parameters,
// rebuilt in form encoding, and put back into the URL text. Pure functions,
// any thread.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace services {

using Query = std::map<std::string, std::vector<std::string>>;

// "a=1&b&a=2" -> {a: [1, 2], b: [""]}; '+' is a blank, %XX decoded; a
// parameter with a bad escape is dropped.
Query ParseQuery(std::string_view raw);
// s form-encoded for a query or a path segment: letters, digits and "-_.~"
// stay, a blank becomes '+', every other byte %XX ("a/b c" -> "a%2Fb+c").
std::string QueryEscape(std::string_view s);
// Parameters sorted by name, each name=value form-encoded, joined by '&'.
std::string EncodeQuery(const Query& q);
// url with its query replaced by raw (fragment kept).
std::string WithRawQuery(std::string_view url, std::string_view raw);

}  // namespace services
