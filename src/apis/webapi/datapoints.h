// GET /api/v1/datapoints: the points a graph draws, for one metric of one
// source or of a source group, between two times, optionally reduced to the
// graph's width. The reply is written point by point while the list is walked
// (gap markers between points further apart than the gap threshold, then the
// minimum and maximum), never built whole. Runs on connection threads.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "apis/store/datapoints_query.h"
#include "apis/webapi/webapi.h"
#include "dal/datapoint.h"
#include "httpd/types.h"
#include "util/error.h"

namespace dal {
class SeriesQueries;
}

namespace apis {

// Runs the query against storage and returns its points.
using DatapointsQuery = std::function<util::Error(const dpQueryParams&, std::vector<dal::Datapoint>*)>;

// The first value of name as an unsigned decimal number.
util::Error ParseUint64(const QueryValues& q, const std::string& name, std::uint64_t* out);
// Parses and checks the query of r.
util::Error ParseDatapointsQueryText(const httpd::Request& r, dpQueryParams* out);
// As above; a failure is {"error":"bad query params"}, its reason logged.
std::optional<ApiError> ParseDatapointsQuery(const httpd::Request& r, dpQueryParams* out);

// The gap threshold in seconds for a query.
std::uint64_t GapThreshold(const dpQueryParams& q);

void RenderDatapoints(const dpQueryParams& q, httpd::ResponseWriter& w, const std::vector<dal::Datapoint>& points);

// The handler's work with query as the storage: parse, query, reply.
void ServeDatapoints(const DatapointsQuery& query, httpd::ResponseWriter& w, httpd::Request& r);
httpd::Handler MakeDatapointsHandler(DatapointsQuery query);

// The points of a datapoints query read through the series queries: one
// source's series, or a metric combined over a source group (sourceType 1).
util::Error QuerySeries(const dal::SeriesQueries& series, const dpQueryParams& q, std::vector<dal::Datapoint>* out);

}  // namespace apis
