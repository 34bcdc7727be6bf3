// alerting SMTP: one mail submission through libcurl, either plain SMTP that
// switches to TLS with STARTTLS when the server offers it, or TLS from the
// first byte (wrapper mode). The server's certificate is verified against
// its host name (and the configured CA file when one is set). PLAIN
// authentication when a user is given: the server must offer AUTH, and the
// credentials go only over TLS or to a local host. Every step (connection
// with its TLS handshake, each reply, the upload of the message) has a time
// limit, and the server's reply to the end of the data decides success.
//
// On failure the result tells which step failed and why, so the e-mail
// notifier can log it. Every call makes its own libcurl handle; any thread.
// libcurl's global start-up is done by korvane-server's main.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "util/error.h"

namespace alerting {

struct SmtpMessage {
  std::string host;  // checked against the server's certificate
  std::uint16_t port = 25;
  bool tlsWrapper = false;
  std::string username;  // "" for no authentication
  std::string password;
  std::string caFile;  // PEM file trusted instead of the system's CAs; "" for the system's
  std::chrono::milliseconds stepLimit{30000};

  std::string from;                     // bare address
  std::vector<std::string> recipients;  // bare addresses, in order
  std::string data;                     // the whole message, lines ended by CR LF
};

struct SmtpResult {
  enum class Step {
    kNone,        // success
    kInput,       // a sender or recipient holds CR or LF: nothing was sent
    kConnect,     // TCP connection or TLS handshake
    kGreeting,    // the server's greeting
    kAuth,        // EHLO/HELO and authentication (or the lack of TLS or of AUTH for it)
    kMailFrom,
    kRcptTo,      // recipient: the one refused
    kData,        // the DATA command
    kMessage,     // writing the message
    kEndOfData,   // the reply to the end of the data
  };
  Step step = Step::kNone;
  std::string recipient;
  util::Error error;  // the server's reply line, or the transport's text
};

SmtpResult SendMail(const SmtpMessage& m);

}  // namespace alerting
