// sgfetch: cloud discovery; the fetcher thread fills AWS source groups from
// tagged EC2 instances. Start and Stop are called by korvane-server's main thread.
#pragma once

#include "util/error.h"

namespace sgfetch {

util::Error Start(bool debug);
void Stop();

}  // namespace sgfetch
