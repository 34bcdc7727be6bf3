// The storage wrappers of the web layer: every handler reaches storage only
// through these. Each runs one storage operation (a few run a short sequence)
// on the storage thread through dal::PostAndWait and waits, without time
// limit, for its results; once storage shutdown has begun the post is refused
// and the wrapper returns dal::ErrShutdown at once with empty results. Storage
// errors come back as the same values, to be compared by identity. Wrappers
// write no log lines. Called on request threads (PostReportDatapoint on the
// UDP processing thread).
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "apis/datapoints.h"
#include "apis/udp_datagram.h"
#include "dal/dal.h"

namespace apis {

std::pair<std::string, util::Error> configGet(const std::string& key);
util::Error configSet(const std::string& key, const std::string& json);

// The points of a datapoints query: one source's series (QueryOne) or a
// metric combined over a source group (QueryGroup).
util::Error queryDatapoints(const dpQueryParams& q, std::vector<dal::Datapoint>* out);

// Posts the sample of one datagram on the storage bulk queue without waiting;
// a storage failure is logged with the sender's address, a refused post drops
// the sample silently.
void PostReportDatapoint(const MetricDatagram& d, const std::string& from);

}  // namespace apis
