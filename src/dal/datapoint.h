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

}  // namespace dal
