// apis: the web servers (web UI and agent data) and the UDP intake.
// Start/Stop operations are called by korvane-server's main thread.
#pragma once

#include <string>

#include "models/mail_config_static.h"
#include "util/error.h"

namespace apis {

util::Error StartWeb(bool debug, bool apiEnable, const std::string& uiAddress, const std::string& agentDataAddress,
                     const std::string& htpasswdPath, models::MailConfigStatic mail, const std::string& version,
                     const std::string& buildStamp);
void StopWeb();

util::Error StartUDP(bool debug, const std::string& address);
void StopUDP();

}  // namespace apis
