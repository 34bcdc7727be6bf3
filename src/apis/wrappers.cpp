#include "apis/wrappers.h"

#include "util/log.h"

namespace apis {

void PostReportDatapoint(const MetricDatagram& d, const std::string& from) {
  dal::PostToBulk([d, from] {
    (void)d;
    (void)from;
  });
}

}  // namespace apis
