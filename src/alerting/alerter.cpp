// The alerter thread: one run every 60 seconds on util::Periodic.
#include <memory>
#include <utility>

#include "alerting/alerting.h"
#include "util/duration.h"
#include "util/log.h"

namespace alerting {

Alerter::Alerter(bool debug, models::MailConfigStatic mail, std::shared_ptr<util::Clock> clock)
    : debug_(debug),
      mail_(std::move(mail)),
      thread_("alerter", {kRunInterval, kRunInterval, util::Periodic::Schedule::Anchor::kStart}, [this] { run(); },
              std::move(clock)) {}

void Alerter::Start() {
  thread_.Start();
  util::Logf("alerter: started, will check for alerts every {}", util::FormatDuration(kRunInterval));
}

void Alerter::Stop() {
  util::Logf("alerter: stop requested");
  thread_.Stop();
  util::Logf("alerter: stopped successfully");
}

void Alerter::run() {}

namespace {
// korvane-server's alerter, between Start and Stop.
std::unique_ptr<Alerter> g_alerter;
}  // namespace

util::Error Start(bool debug, models::MailConfigStatic mail) {
  g_alerter = std::make_unique<Alerter>(debug, std::move(mail));
  g_alerter->Start();
  return {};
}

void Stop() {
  if (!g_alerter) return;
  g_alerter->Stop();
  g_alerter.reset();
}

}  // namespace alerting
