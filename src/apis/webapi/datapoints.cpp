/*
 * Parses the query of a datapoints request, runs it through a storage callback and streams the
 * points back as JSON. MakeDatapointsHandler wraps a DatapointsQuery into a handler, and each
 * request goes ServeDatapoints, then ParseDatapointsQuery, then the callback, then
 * RenderDatapoints. QuerySeries is one such callback: it turns the parsed parameters into a series
 * query. RenderDatapoints writes each point as it walks the list, so nothing but the current piece
 * is held.
 */
#include "apis/webapi/datapoints.h"

#include <fmt/format.h>

#include <cmath>
#include <limits>

#include "dal/series_queries.h"
#include "util/log.h"
#include "util/strconv.h"

namespace apis {
namespace {

// Writes one piece of the body. A write error or a short write is logged and gives false, and the
// caller then stops writing the reply.
bool WritePiece(httpd::ResponseWriter& w, std::string_view text) {
  httpd::WriteResult wr = w.Write(text);
  if (wr.err) {
    util::Logf("web: error writing out datapoints response: {}", wr.err);
    return false;
  }
  if (wr.written != text.size()) {
    util::Logf("web: incomplete write ({} of {} bytes)", wr.written, text.size());
    return false;
  }
  return true;
}

}  // namespace

// Only the first value of the parameter counts. An absent or empty value is reported as "not
// found" before ParseUint sees it.
util::Error ParseUint64(const QueryValues& q, const std::string& name, std::uint64_t* out) {
  std::string v = FirstValue(q, name);
  if (v.empty()) return util::Error::New("param " + name + " not found");
  return util::ParseUint(v, out);
}

// The result is built in a local copy and moved into out only when every check passes, so out is
// left untouched on any error.
util::Error ParseDatapointsQueryText(const httpd::Request& r, dpQueryParams* out) {
  QueryValues q;
  if (util::Error e = util::ParseQuery(r.rawQuery, &q)) return e;
  dpQueryParams p;
  if (util::Error e = ParseUint64(q, "from", &p.from)) return e;
  if (util::Error e = ParseUint64(q, "to", &p.to)) return e;
  if (util::Error e = ParseUint64(q, "graphType", &p.graphType)) return e;
  if (util::Error e = ParseUint64(q, "interval", &p.interval)) return e;
  p.source = FirstValue(q, "source");
  p.metric = FirstValue(q, "metric");
  struct optionalParam {
    const char* name;
    std::uint64_t* dest;
  };
  // An optional parameter that is absent or empty keeps its default of 0. One that is present must
  // parse.
  for (const optionalParam& o : {optionalParam{"stype", &p.sourceType}, optionalParam{"ctype", &p.combine},
                                 optionalParam{"gw", &p.graphWidth}}) {
    if (FirstValue(q, o.name).empty()) continue;
    if (util::Error e = ParseUint64(q, o.name, o.dest)) return e;
  }
  // A zero from or to is refused, and so is a graphType above 5. Only graphType 0 may go without
  // an interval.
  if (p.source.empty() || p.metric.empty() || p.from == 0 || p.to == 0 || p.graphType > 5) {
    return util::Error::New("invalid parameters");
  }
  if (p.graphType != 0 && p.interval == 0) return util::Error::New("invalid interval");
  if (p.sourceType != 0 && p.sourceType != 1) return util::Error::New("invalid source type");
  if (p.sourceType == 1 && p.combine != 1 && p.combine != 2) return util::Error::New("invalid combine type");
  // A single source combines nothing, so any ctype that was sent is cleared before it reaches
  // storage.
  if (p.sourceType == 0) p.combine = 0;
  // Only the exact text "1" turns noneg on.
  p.noneg = FirstValue(q, "noneg") == "1";
  *out = std::move(p);
  return {};
}

std::optional<ApiError> ParseDatapointsQuery(const httpd::Request& r, dpQueryParams* out) {
  if (util::Error e = ParseDatapointsQueryText(r, out)) {
    return BadQueryParams(Why("parseDatapointsQuery: {}", e).Told(e.Message()));
  }
  return std::nullopt;
}

// Worked example: from=1000000, to=1600000 and gw=300 give x=2000, so the threshold is 6000 s.
// Without a width the threshold is 180. A range under 60 s per pixel, or one with to before from,
// is raised to 60, which also gives 180.
std::uint64_t GapThreshold(const dpQueryParams& q) {
  if (q.graphWidth == 0) return 180;
  double x = (static_cast<double>(q.to) - static_cast<double>(q.from)) / static_cast<double>(q.graphWidth);
  if (x < 60.0) x = 60.0;
  // 3x can pass 2^64 (a range of the whole 64-bit time over a few pixels):
  // no gap is that wide, and converting such a double would be undefined.
  constexpr double kTwoTo64 = 18446744073709551616.0;
  if (3.0 * x >= kTwoTo64) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(3.0 * x);
}

void RenderDatapoints(const dpQueryParams& q, httpd::ResponseWriter& w, const std::vector<dal::Datapoint>& points) {
  w.Header().Set("Content-Type", "application/json");
  w.WriteHeader(200);
  const std::uint64_t gap = GapThreshold(q);
  // The 200 status is already sent at this point, so a failed write can only end the body early.
  if (!WritePiece(w, "{\"data\":[")) return;
  double min = std::numeric_limits<double>::infinity();
  double max = -std::numeric_limits<double>::infinity();
  std::string piece;
  for (std::size_t i = 0; i < points.size(); ++i) {
    const dal::Datapoint& dp = points[i];
    piece.clear();
    if (i > 0) {
      const std::uint64_t prev = points[i - 1].Timestamp;
      // With gap=180, prev=1000 and next=1300, this writes [1001,null],[1299,null] so the graph
      // breaks its line. Markers appear only between increasing timestamps, and each carries its
      // own trailing comma.
      if (dp.Timestamp > prev && dp.Timestamp - prev > gap) {
        piece += "[" + std::to_string(prev + 1) + ",null],[" + std::to_string(dp.Timestamp - 1) + ",null],";
      }
    }
    // Infinities have no JSON form: they are drawn as missing, like NaN.
    if (!std::isfinite(dp.Value)) {
      piece += "[" + std::to_string(dp.Timestamp) + ",null]";
    } else {
      piece += "[" + std::to_string(dp.Timestamp) + "," + util::FormatFloat(dp.Value, util::FloatNotation::kPlain) + "]";
      if (dp.Value < min) min = dp.Value;
      if (dp.Value > max) max = dp.Value;
    }
    if (i + 1 < points.size()) piece += ",";
    if (!WritePiece(w, piece)) return;
  }
  std::string tail = "]";
  // min and max follow only finite values. An empty list, or one with no finite value, gives just
  // {"data":[]}.
  if (std::isfinite(min)) tail += ", \"min\":" + util::FormatFloat(min, util::FloatNotation::kPlain);
  if (std::isfinite(max)) tail += ", \"max\":" + util::FormatFloat(max, util::FloatNotation::kPlain);
  tail += "}";
  w.Write(tail);
}

void ServeDatapoints(const DatapointsQuery& query, httpd::ResponseWriter& w, httpd::Request& r) {
  dpQueryParams q;
  if (std::optional<ApiError> e = ParseDatapointsQuery(r, &q)) return Respond(w, *e);
  std::vector<dal::Datapoint> points;
  // A storage failure is answered with a database error that names the metric.
  if (util::Error e = query(q, &points)) {
    return Respond(
        w, DatabaseError(FailedInStorage(fmt::format("the samples of \"{}\" could not be read", q.metric), e)));
  }
  RenderDatapoints(q, w, points);
}

httpd::Handler MakeDatapointsHandler(DatapointsQuery query) {
  // The handler keeps its own moved copy of the query callback, and that copy is shared by every
  // request it serves.
  return [query = std::move(query)](httpd::ResponseWriter& w, httpd::Request& r) { ServeDatapoints(query, w, r); };
}

// The graph width becomes the point limit. A nonzero sourceType asks for the metric combined over
// a source group.
util::Error QuerySeries(const dal::SeriesQueries& series, const dpQueryParams& q, std::vector<dal::Datapoint>* out) {
  const dal::SeriesQuery query{.source = q.source,
                               .metric = q.metric,
                               .from = q.from,
                               .to = q.to,
                               .combineType = q.combine,
                               .graphType = q.graphType,
                               .interval = q.interval,
                               .pointLimit = q.graphWidth,
                               .noNeg = q.noneg};
  // A dashboard's reads (a week of samples each) neither wait behind nor
  // hold up intake and the alerter's lookups on the storage thread.
  auto [points, found, err] = series.Query(query, q.sourceType != 0);
  (void)found;  // a series that does not exist simply has no points
  *out = std::move(points);
  return err;
}

}  // namespace apis
