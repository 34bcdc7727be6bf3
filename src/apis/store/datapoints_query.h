// The parameters of a datapoints query: the web API's datapoints handler
// reads them from the request (webapi/datapoints.h), the storage wrapper
// queryDatapoints runs them (wrappers.h). A plain record; any thread.
#pragma once

#include <cstdint>
#include <string>

namespace apis {

struct dpQueryParams {
  std::string source;
  std::string metric;
  std::uint64_t from = 0;
  std::uint64_t to = 0;
  std::uint64_t graphType = 0;
  std::uint64_t interval = 0;
  std::uint64_t sourceType = 0;
  std::uint64_t combine = 0;
  std::uint64_t graphWidth = 0;
  bool noneg = false;
};

}  // namespace apis
