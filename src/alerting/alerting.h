// alerting: thresholds, silent sources and notifications. korvane-server's
// main thread starts and stops the process's one alerter (alerter.h) with
// Start and Stop; the web API and the REST API call the other operations on
// their request threads at any time, before Start and after Stop too (they
// then work with the default settings and an empty snapshot).
//
//   CheckGraph      evaluates a graph being edited, stores nothing
//   UpdateOneGraph  re-evaluates a saved graph and queues its breach status
//   GetState        the latest run's alert snapshot (a copy)
//   Test*           send one test notification at once and return "" or the
//                   failure text for the user
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "models/alert_snapshot.h"
#include "models/dashboards.h"
#include "models/mail_config_static.h"
#include "models/notifier_config_static.h"
#include "models/notify.h"
#include "util/error.h"

namespace alerting {

// Starts the alerter: loads the e-mail templates (their error is returned and
// nothing is started), then the thread. runInterval other than zero replaces
// the 60 seconds between runs (tests only).
util::Error Start(bool debug, models::MailConfigStatic mail, models::NotifierConfigStatic notify = {},
                  std::chrono::nanoseconds runInterval = std::chrono::nanoseconds::zero());
// Stops the thread after a run in progress has ended. Sender threads of
// earlier runs are not waited for.
void Stop();

std::pair<std::optional<models::GraphBreachInfo>, util::Error> CheckGraph(models::Graph g);
util::Error UpdateOneGraph(std::uint64_t id);
models::EmailContentData GetState();

std::string TestEmail(models::NDEmail dest);
std::string TestHipChat(const std::string& room, const std::string& token, const std::string& server);
std::string TestSlack(const std::string& channel, const std::string& url);
std::string TestPB(const std::string& token);
std::string TestWebhook(const std::string& url);

}  // namespace alerting
