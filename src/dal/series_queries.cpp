/*
 * Answers a series query in two steps. First the storage thread resolves the query to series ids.
 * Then the calling thread reads those ids' files through the store and shapes the points. A
 * group's series are each read, combined by the query's combine type and cut to [from, to) before
 * shaping.
 */
#include "dal/series_queries.h"

#include <optional>
#include <utility>

#include "dal/cross_table_ops.h"
#include "dal/dal.h"
#include "dal/main_db.h"
#include "dal/processing.h"
#include "dal/series_store.h"
#include "util/log.h"

namespace dal {
namespace {

// Processing then, with a point limit, compression: the tail of both queries.
Points Shape(Points points, const SeriesQuery& q) {
  points = postProcess(std::move(points), q.graphType, q.interval, q.noNeg);
  if (q.pointLimit > 0) points = Compress(std::move(points), q.from, q.to, q.pointLimit);
  return points;
}

}  // namespace

std::tuple<std::vector<Datapoint>, bool, util::Error> ReadSeries(SeriesStore& files, std::uint64_t id,
                                                                 const SeriesQuery& q) {
  std::vector<Datapoint> points;
  if (util::Error e = files.Get(id, q.from, q.to, &points)) return {Points{}, true, e};
  return {Shape(std::move(points), q), true, {}};
}

std::tuple<std::vector<Datapoint>, bool, util::Error> ReadSeriesGroup(SeriesStore& files,
                                                                      const std::vector<std::uint64_t>& ids,
                                                                      const SeriesQuery& q) {
  std::vector<Points> series(ids.size());
  for (std::size_t i = 0; i < ids.size(); ++i) {
    // One failed read ends the whole group with no points, but found is still returned as true.
    if (util::Error e = files.Get(ids[i], q.from, q.to, &series[i])) return {Points{}, true, e};
  }
  std::optional<Points> combined = combine(series, q.from, q.to, q.combineType);
  // When combine yields nothing, an empty set goes on to be chopped and shaped.
  Points points = chopEnds(combined ? std::move(*combined) : Points{}, q.from, q.to);
  return {Shape(std::move(points), q), true, {}};
}

std::tuple<std::vector<Datapoint>, bool, util::Error> SeriesQueries::Query(const SeriesQuery& q, bool group) const {
  // The lines of the lookup ("QueryOne: bad input") go through the caller's
  // log scope (a request's: limited per client and kind, values cut).
  auto [ids, found, err] = storage_.PostAndWait([&q, group, scope = util::log::LimitScope::Current()](MainDB& db) {
    // Re-enters the caller's captured log scope on the storage thread, so the lookup's log lines
    // are limited as the request's are.
    util::log::LimitScope limit(scope);
    return group ? db.CrossTable().ResolveGroup(q) : db.Series().ResolveOne(q);
  });
  if (err || !found) return {std::vector<Datapoint>{}, found, err};
  // A single-series query reads only the first id resolved.
  return group ? ReadSeriesGroup(files_, ids, q) : ReadSeries(files_, ids.front(), q);
}

}  // namespace dal
