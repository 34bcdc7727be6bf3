// alerting: the alerter thread that evaluates thresholds and down sources
// every minute (the first time one minute after its start; runs never
// overlap, and a stop lets a run in progress finish first).
//
// Alerter is that thread as an object, on util::Periodic; Start and Stop run
// the process's one Alerter for korvane-server. All four are called by
// korvane-server's main thread (tests: the test's thread).
#pragma once

#include <memory>

#include "models/mail_config_static.h"
#include "util/clock.h"
#include "util/error.h"
#include "util/periodic.h"

namespace alerting {

class Alerter {
 public:
  static constexpr std::chrono::seconds kRunInterval{60};

  Alerter(bool debug, models::MailConfigStatic mail, std::shared_ptr<util::Clock> clock = util::SystemClock());
  // Starts the thread and logs its start line.
  void Start();
  // Logs the stop lines around stopping the thread.
  void Stop();

 private:
  void run();

  const bool debug_;
  const models::MailConfigStatic mail_;
  util::Periodic thread_;
};

util::Error Start(bool debug, models::MailConfigStatic mail);
void Stop();

}  // namespace alerting
