// services: the service scheduler that polls every configured service each
// minute through five workers. StartServiceAgent and StopServiceAgent are
// called by korvane-server's main thread.
#pragma once

#include "util/error.h"

namespace services {

util::Error StartServiceAgent(bool debug);
void StopServiceAgent();

}  // namespace services
