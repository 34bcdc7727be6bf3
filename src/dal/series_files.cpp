// Placeholder time-series store: start and stop lines only.
#include "dal/series_files.h"

#include "dal/errors.h"
#include "util/log.h"

namespace dal {

util::Error initTSDB() {
  util::Logf("tsdb: ready");
  return {};
}

void finiTSDB() {}

void PutDatapoint(std::uint64_t, std::uint64_t, double) {}

util::Error GetDatapoints(std::uint64_t, std::uint64_t, std::uint64_t, std::vector<Datapoint>* out) {
  out->clear();
  return {};
}

util::Error DeleteDatapointSeriesAsyncAfterDelay(const std::vector<std::uint64_t>&, std::chrono::seconds) { return {}; }

util::Error Purge(const std::vector<std::uint64_t>&, std::uint64_t) { return {}; }

}  // namespace dal
