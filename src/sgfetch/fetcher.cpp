// The fetcher thread on util::Periodic.
#include <memory>
#include <utility>

#include "sgfetch/sgfetch.h"
#include "util/duration.h"
#include "util/log.h"

namespace sgfetch {

Fetcher::Fetcher(bool debug, std::shared_ptr<util::Clock> clock)
    : debug_(debug),
      thread_("sgfetcher", {kFirstFetch, kFetchInterval, util::Periodic::Schedule::Anchor::kFirstRunEnd},
              [this] { fetchAll(); }, std::move(clock)) {}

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

void Fetcher::fetchAll() {}

namespace {
// korvane-server's fetcher, between Start and Stop.
std::unique_ptr<Fetcher> g_fetcher;
}  // namespace

util::Error Start(bool debug) {
  g_fetcher = std::make_unique<Fetcher>(debug);
  g_fetcher->Start();
  return {};
}

void Stop() {
  if (!g_fetcher) return;
  g_fetcher->Stop();
  g_fetcher.reset();
}

}  // namespace sgfetch
