// The fetcher thread on util::Periodic.
#include <memory>
#include <utility>

#include "sgfetch/sgfetch.h"
#include "util/duration.h"
#include "util/log.h"

namespace sgfetch {
namespace {

refreshContext ContextOf(const Options& o) {
  refreshContext ctx;
  ctx.debug = o.debug;
  ctx.query.endpoint = o.ec2Endpoint.empty() ? kDefaultEc2Endpoint : o.ec2Endpoint;
  ctx.query.timeLimit = o.timeLimit;
  ctx.query.clock = o.clock;
  ctx.storage = o.storage;
  return ctx;
}

bool BadName(const std::string& name) {
  if (!name.empty()) return false;
  util::Logf("sgfetcher: FetchOOB: bad input");
  return true;
}

}  // namespace

Fetcher::Fetcher(Options options)
    : ctx_(ContextOf(options)),
      thread_("sgfetcher", {kFirstFetch, kFetchInterval, util::Periodic::Schedule::Anchor::kFirstRunEnd},
              [this] { fetchAllAws(ctx_); }, options.clock) {}

void Fetcher::Start() {
  thread_.Start();
  running_ = true;
  util::Logf("sgfetcher: started, will fetch every {} after {}", util::FormatDuration(kFetchInterval),
             util::FormatDuration(kFirstFetch));
}

void Fetcher::Stop() {
  if (!running_) return;
  running_ = false;
  // The thread takes the stop only once a refresh in progress has ended, and
  // only then is the stop logged as requested.
  thread_.Stop();
  util::Logf("sgfetcher: stop requested");
  util::Logf("sgfetcher: stopped successfully");
}

bool Fetcher::FetchOOB(const std::string& name) {
  if (BadName(name)) return false;
  if (!thread_.Submit([this, name] { fetchOneAws(ctx_, name); })) return false;
  if (ctx_.debug) util::Logf("sgfetcher: immediate fetch requested for [{}]", name);
  return true;
}

}  // namespace sgfetch
