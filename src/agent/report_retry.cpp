#include "agent/report_retry.h"

#include <algorithm>

namespace agent {

ReportRetry::ReportRetry(std::int64_t most_passes, std::uint64_t seed)
    : most_passes_(std::max<std::int64_t>(1, most_passes)), random_(seed) {}

void ReportRetry::After(std::int64_t pass, unsigned not_taken) {
  pending_ = not_taken;
  if (pending_ == 0) {
    failed_rounds_ = 0;
    return;
  }
  // 1, 2, 4, ... passes, at most most_passes_; a random half to whole of it.
  const std::int64_t wait = std::min(most_passes_, std::int64_t{1} << failed_rounds_);
  if (failed_rounds_ < 62) ++failed_rounds_;
  std::uniform_int_distribution<std::int64_t> drawn((wait + 1) / 2, wait);
  due_ = pass + drawn(random_);
}

}  // namespace agent
