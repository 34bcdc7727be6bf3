// The time-series store: one SQLite file per series under the storage
// directory, written, purged and deleted only by the time-series worker.
// initTSDB/finiTSDB are called by storage start and stop; PutDatapoint and
// GetDatapoints run on the storage thread; Purge on the retention cleaner's
// thread; DeleteDatapointSeriesAsyncAfterDelay on the storage thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "util/error.h"

namespace dal {

struct Datapoint {
  std::uint64_t Timestamp = 0;  // Unix seconds
  double Value = 0;
};

util::Error initTSDB();
void finiTSDB();

void PutDatapoint(std::uint64_t seriesId, std::uint64_t ts, double val);
util::Error GetDatapoints(std::uint64_t seriesId, std::uint64_t from, std::uint64_t to, std::vector<Datapoint>* out);
util::Error DeleteDatapointSeriesAsyncAfterDelay(const std::vector<std::uint64_t>& seriesIds,
                                                 std::chrono::seconds delay);
util::Error Purge(const std::vector<std::uint64_t>& seriesIds, std::uint64_t retentionSecs);

}  // namespace dal
