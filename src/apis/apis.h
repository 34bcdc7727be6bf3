// apis: the web servers (web UI and agent data) and the UDP intake.
// Start/Stop operations are called by korvane-server's main thread.
#pragma once

#include <chrono>
#include <string>

#include "apis/intake/udp.h"  // StartUDP, StopUDP
#include "models/mail_config_static.h"
#include "util/error.h"

namespace apis {

// How long a kept-alive connection of either server may wait for its next
// request unless server.cfg says otherwise (listen.idle-timeout).
inline constexpr std::chrono::seconds kDefaultIdleTimeout{120};

util::Error StartWeb(bool debug, bool apiEnable, const std::string& uiAddress, const std::string& agentDataAddress,
                     const std::string& htpasswdPath, models::MailConfigStatic mail, const std::string& version,
                     const std::string& buildStamp, std::chrono::seconds idleTimeout = kDefaultIdleTimeout);
void StopWeb();

}  // namespace apis
