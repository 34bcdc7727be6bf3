// models::MailConfigStatic: the SMTP settings that korvane-server reads from
// server.cfg once at start and hands by value to the web layer and alerting.
// Never stored or sent; a plain value, copied between threads.
#pragma once

#include <cstdint>
#include <string>

#include "models/mail_address.h"

namespace models {

struct MailConfigStatic {
  std::string ServerName;       // SMTP host; empty when e-mail is off
  std::uint16_t ServerPort = 0;  // 25 when no port was given; 0 when off
  std::string Username;
  std::string Password;
  MailAddress From;  // Name "Korvane" when the configured address has none
  bool TlsWrapperMode = false;
  std::uint64_t MaxFreq = 5;  // minutes between alert e-mails

  bool IsEnabled() const { return !ServerName.empty(); }
};

}  // namespace models
