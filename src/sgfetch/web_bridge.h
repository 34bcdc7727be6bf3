// TEMPORARY BRIDGE, to be removed once korvane-server's main hands the web
// layer its fetcher: the web API's and REST API's immediate refresh of a
// group still reaches the fetcher through this free function. Main registers
// its fetcher here before the web servers start; nothing else may use it.
// Any thread.
#pragma once

#include <memory>
#include <string>

#include "sgfetch/sgfetch.h"

namespace sgfetch {

// Makes fetcher the one FetchOOB below reaches (null: none).
void SetWebFetcher(std::shared_ptr<Fetcher> fetcher);
// Fetcher::FetchOOB on that fetcher; with none, what a fetcher that is not
// running does (an empty name logged as bad input, nothing else).
void FetchOOB(const std::string& name);

}  // namespace sgfetch
