// The fetcher thread on util::Periodic, and korvane-server's one fetcher.
#include <memory>
#include <mutex>
#include <utility>

#include "sgfetch/sgfetch.h"
#include "util/duration.h"
#include "util/log.h"

namespace sgfetch {
namespace {

refreshContext contextOf(const Options& o) {
  refreshContext ctx;
  ctx.debug = o.debug;
  ctx.query.endpoint = o.ec2Endpoint.empty() ? kDefaultEc2Endpoint : o.ec2Endpoint;
  ctx.query.timeLimit = o.timeLimit;
  ctx.query.clock = o.clock;
  return ctx;
}

bool badName(const std::string& name) {
  if (!name.empty()) return false;
  util::Logf("sgfetcher: FetchOOB: bad input");
  return true;
}

}  // namespace

Fetcher::Fetcher(Options options)
    : ctx_(contextOf(options)),
      thread_("sgfetcher", {kFirstFetch, kFetchInterval, util::Periodic::Schedule::Anchor::kFirstRunEnd},
              [this] { fetchAllAws(ctx_); }, options.clock) {}

void Fetcher::Start() {
  thread_.Start();
  util::Logf("sgfetcher: started, will fetch every {} after {}", util::FormatDuration(kFetchInterval),
             util::FormatDuration(kFirstFetch));
}

void Fetcher::Stop() {
  // The thread takes the stop only once a refresh in progress has ended, and
  // only then is the stop logged as requested.
  thread_.Stop();
  util::Logf("sgfetcher: stop requested");
  util::Logf("sgfetcher: stopped successfully");
}

bool Fetcher::FetchOOB(const std::string& name) {
  if (badName(name)) return false;
  if (!thread_.Submit([this, name] { fetchOneAws(ctx_, name); })) return false;
  if (ctx_.debug) util::Logf("sgfetcher: immediate fetch requested for [{}]", name);
  return true;
}

namespace {
std::mutex g_mu;
// Guarded by g_mu: korvane-server's fetcher, between Start and Stop. Callers
// of FetchOOB hold a reference of their own, so Stop never frees it under them.
std::shared_ptr<Fetcher> g_fetcher;
}  // namespace

util::Error Start(bool debug, const std::string& ec2Endpoint) {
  Options o;
  o.debug = debug;
  o.ec2Endpoint = ec2Endpoint;
  auto fetcher = std::make_shared<Fetcher>(std::move(o));
  fetcher->Start();
  std::lock_guard lock(g_mu);
  g_fetcher = std::move(fetcher);
  return {};
}

void Stop() {
  std::shared_ptr<Fetcher> fetcher;
  {
    std::lock_guard lock(g_mu);
    fetcher.swap(g_fetcher);
  }
  if (fetcher) fetcher->Stop();
}

void FetchOOB(const std::string& name) {
  std::shared_ptr<Fetcher> fetcher;
  {
    std::lock_guard lock(g_mu);
    fetcher = g_fetcher;
  }
  if (fetcher) {
    fetcher->FetchOOB(name);
  } else {
    badName(name);
  }
}

}  // namespace sgfetch
