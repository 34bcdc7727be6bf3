// models::NotifierConfigStatic: the outside addresses that the notifiers
// call, the CA certificates they trust and the web address their mails link
// to, read from server.cfg once at start and handed by value to alerting.
// Each address defaults to the real service's. Never stored or sent; a
// plain value, copied between threads.
#pragma once

#include <string>

namespace models {

struct NotifierConfigStatic {
  std::string HipChatHost = "api.hipchat.com";        // used for rooms without a server of their own
  std::string SlackApiUrl = "https://api.slack.com/";  // the page a bad hook URL ends on
  std::string PagerDutyUrl = "https://events.pagerduty.com";
  std::string OpsGenieUrl = "https://api.opsgenie.com";
  std::string PushbulletUrl = "https://api.pushbullet.com";
  std::string CaFile;  // PEM file trusted instead of the system's CAs; "" for the system's
  std::string WebUrl;  // base of the dashboard links in e-mails; "" for no links
};

}  // namespace models
