// Durations written the way Korvane's log lines show them: "2m0s", "10m0s",
// "1m30s", "6.25s", "1h0m0s", "350ms", "0s". Pure functions, any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace util {

std::string FormatDuration(std::int64_t nanoseconds);

template <typename Rep, typename Period>
std::string FormatDuration(std::chrono::duration<Rep, Period> d) {
  return FormatDuration(static_cast<std::int64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(d).count()));
}

}  // namespace util
