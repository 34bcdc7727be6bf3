// apis: the web servers (web UI and agent data) and the UDP intake.
// Start/Stop operations are called by korvane-server's main thread.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "apis/intake/udp.h"  // StartUDP, StopUDP
#include "models/mail_config_static.h"
#include "util/error.h"

namespace alerting {
class Alerting;
}

namespace apis {

// How long a kept-alive connection of either server may wait for its next
// request unless server.cfg says otherwise (listen.idle-timeout).
inline constexpr std::chrono::seconds kDefaultIdleTimeout{120};

// Starts both servers; their web API and REST API requests use alerts (never
// null), which they hold until the process ends.
util::Error StartWeb(bool debug, bool apiEnable, const std::string& uiAddress, const std::string& agentDataAddress,
                     const std::string& htpasswdPath, models::MailConfigStatic mail,
                     std::shared_ptr<alerting::Alerting> alerts, const std::string& version,
                     const std::string& buildStamp, std::chrono::seconds idleTimeout = kDefaultIdleTimeout);
void StopWeb();

}  // namespace apis
