// services URL queries: a monitor URL's query, parsed by util::ParseQuery,
// rebuilt in form encoding and put back into the URL text. Pure functions,
// any thread.
#pragma once

#include <string>
#include <string_view>

#include "util/percent.h"

namespace services {

using Query = util::QueryValues;

// Parameters sorted by name, each name=value form-encoded
// (util::PercentEncode, kForm), joined by '&'.
std::string EncodeQuery(const Query& q);
// url with its query replaced by raw (fragment kept).
std::string WithRawQuery(std::string_view url, std::string_view raw);

}  // namespace services
