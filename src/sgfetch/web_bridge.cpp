// The temporary bridge of web_bridge.h.
#include "sgfetch/web_bridge.h"

#include <mutex>
#include <utility>

namespace sgfetch {
namespace {

// Process-wide only until the web layer is given the fetcher (see web_bridge.h).
std::mutex g_webMu;
std::shared_ptr<Fetcher> g_webFetcher;  // guarded by g_webMu

}  // namespace

void SetWebFetcher(std::shared_ptr<Fetcher> fetcher) {
  std::lock_guard lock(g_webMu);
  g_webFetcher = std::move(fetcher);
}

void FetchOOB(const std::string& name) {
  std::shared_ptr<Fetcher> fetcher;
  {
    std::lock_guard lock(g_webMu);
    fetcher = g_webFetcher;
  }
  if (fetcher) {
    fetcher->FetchOOB(name);
  } else {
    Fetcher(Options{}).FetchOOB(name);  // never started: refuses at once
  }
}

}  // namespace sgfetch
