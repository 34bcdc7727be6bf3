// The storage wrappers of the web layer: every handler reaches storage only
// through these. Each runs one storage operation (a few run a short
// sequence) on the storage thread and waits, without time limit, for its
// results; once storage shutdown has begun the post is refused and the
// wrapper returns dal::ErrShutdown at once. Storage errors come back as the
// same values, to be compared by identity. Called on request threads (and,
// for PostReportDatapoint, on the UDP processing thread).
#pragma once

#include <exception>
#include <future>
#include <memory>
#include <string>

#include "apis/udp_datagram.h"
#include "dal/dal.h"

namespace apis {

// Runs op (returning util::Error) on the storage thread through post
// (dal::Post or dal::PostToAlert) and returns its error once it has run.
// op writes its results into cells owned by the caller, which are read only
// after op has finished.
template <typename Op>
util::Error PostAndWait(Op op, util::Error (*post)(dal::processFunc) = dal::Post) {
  auto done = std::make_shared<std::promise<util::Error>>();
  std::future<util::Error> result = done->get_future();
  util::Error refused = post([op = std::move(op), done]() mutable {
    util::Error e;
    try {
      e = op();
    } catch (const std::exception&) {
      e = dal::ErrInternal;
    }
    done->set_value(e);
  });
  if (refused) return refused;
  try {
    return result.get();
  } catch (const std::future_error&) {  // dropped unrun by a stopping storage
    return dal::ErrShutdown;
  }
}

// Posts the sample of one datagram on the storage bulk queue without waiting;
// a storage failure is logged with the sender's address, a refused post drops
// the sample silently.
void PostReportDatapoint(const MetricDatagram& d, const std::string& from);

}  // namespace apis
