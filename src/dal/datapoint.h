// dal::Datapoint: one sample of a series, a Unix time in seconds and a value.
// Lists of samples are always in ascending time order. A plain value type that
// any thread may copy.
#pragma once

#include <cstdint>

namespace dal {

struct Datapoint {
  std::uint64_t Timestamp = 0;  // Unix seconds
  double Value = 0;
};

// One sample on its way to its series file.
struct SeriesSample {
  std::uint64_t seriesId = 0;
  std::uint64_t ts = 0;
  double val = 0;
};

}  // namespace dal
