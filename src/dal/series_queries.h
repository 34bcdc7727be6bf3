// dal::SeriesQueries: the series queries of the web layer and the alerter,
// as one small object over the storage's time-series store. A query runs in
// two halves: the storage thread finds the series of the query
// (SeriesTable::ResolveOne, CrossTableOps::ResolveGroup, posted and waited for under the
// caller's log scope), then the caller's own thread reads their files and
// shapes the points (ReadSeries, ReadSeriesGroup), leaving the storage
// thread to intake and everyone else meanwhile.
//
// korvane-server's main builds it once storage has started, on the store
// that storage runs, and hands it to the web layer and the alerting object;
// it lives as long as they do. Query may be called from any thread but the
// storage thread itself; the read functions from any thread.
#pragma once

#include <cstdint>
#include <tuple>
#include <utility>
#include <vector>

#include "dal/dal.h"
#include "dal/datapoint.h"
#include "dal/series_table.h"
#include "util/error.h"

namespace dal {

class SeriesStore;

// The read and shaping of one series (ReadSeries: the id ResolveOne found)
// or of one metric combined over a group's series (ReadSeriesGroup): files
// read in [from, to), processed by graph type and interval, compressed to
// q.pointLimit points when above 0. found is always true; a read error is
// returned as it is. Any thread.
std::tuple<std::vector<Datapoint>, bool, util::Error> ReadSeries(SeriesStore& files, std::uint64_t id,
                                                                 const SeriesQuery& q);
std::tuple<std::vector<Datapoint>, bool, util::Error> ReadSeriesGroup(SeriesStore& files,
                                                                      const std::vector<std::uint64_t>& ids,
                                                                      const SeriesQuery& q);

class SeriesQueries {
 public:
  // storage: the queues of the started storage; files: its time-series store.
  SeriesQueries(Queues storage, SeriesStore& files) : storage_(std::move(storage)), files_(files) {}
  SeriesQueries(const SeriesQueries&) = delete;
  SeriesQueries& operator=(const SeriesQueries&) = delete;

  // One source's series (group false: SeriesTable::QueryOne's answer) or one
  // metric combined over a source group's members (group true: CrossTableOps::QueryGroup's),
  // with the series found on the storage thread and read on this one. found
  // is false, without an error, when there is no such series; a refused
  // post gives dal::ErrShutdown and no points.
  std::tuple<std::vector<Datapoint>, bool, util::Error> Query(const SeriesQuery& q, bool group) const;

 private:
  const Queues storage_;
  SeriesStore& files_;
};

}  // namespace dal
