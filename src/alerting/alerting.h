// alerting: the alerter thread that evaluates thresholds and down sources
// every minute. Start and Stop are called by korvane-server's main thread.
#pragma once

#include "models/mail_config_static.h"
#include "util/error.h"

namespace alerting {

util::Error Start(bool debug, models::MailConfigStatic mail);
void Stop();

}  // namespace alerting
