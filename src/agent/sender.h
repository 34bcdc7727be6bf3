// Sender: the agent's one connection setting to korvane-server (host as
// written in agent.cfg, the agent-metrics and agent-data ports) and the two
// ways of talking to it: one UDP datagram per sample (SendUdp) and one HTTP
// POST per report (SendTcp). No state changes after construction, so both
// agent threads may send at once; every datagram uses a socket of its own and
// every report a new HTTP client.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "util/error.h"

namespace agent {

// "host:port", with a literal IPv6 host in brackets.
std::string JoinHostPort(std::string_view host, int port);

class Sender {
 public:
  Sender(std::string host, int metrics_port, int data_port, bool debug)
      : host_(std::move(host)), metrics_port_(metrics_port), data_port_(data_port), debug_(debug) {}

  const std::string& Host() const { return host_; }

  // Resolves the host anew, sends bytes as one datagram on a fresh socket.
  // Failures are logged ("sendUdp: udp error: ...", "sendUdp: partial send").
  util::Error SendUdp(std::string_view bytes) const;

  // POSTs json to http://host:port/api/v1/agent/<kind>. Delivered: status 200,
  // or 404 when accept404. Failures are logged with the "sendTcp: " lines.
  util::Error SendTcp(const std::string& json, std::string_view kind, bool accept404) const;

  // Upper bound of one report exchange (connection, request and reply).
  void SetReportTimeout(std::chrono::milliseconds t) { report_timeout_ = t; }

 private:
  const std::string host_;
  const int metrics_port_;
  const int data_port_;
  const bool debug_;
  std::chrono::milliseconds report_timeout_{10000};
};

}  // namespace agent
