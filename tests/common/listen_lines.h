// The ports korvane-server's listeners got, read from their log lines: a
// listener asked for port 0 logs the port the kernel gave it ("web:
// listening on 127.0.0.1:43817 (web ui)", "udp: started, listening on
// 127.0.0.1:43818"). For the tests that start the server, or its web layer
// in their own process, on port 0. Pure functions.
#pragma once

#include <cstdlib>
#include <string>
#include <vector>

namespace korvane_test {

// From log lines without their time prefix, the port of the last listen
// line of the listener named: "web ui", "agent data api" or "udp"; 0 when
// there is none.
inline int ListenPort(const std::vector<std::string>& lines, const std::string& name) {
  const std::string web = "web: listening on ", udp = "udp: started, listening on ";
  const std::string suffix = " (" + name + ")";
  int port = 0;
  for (const std::string& line : lines) {
    std::string addr;
    if (name == "udp" && line.rfind(udp, 0) == 0) {
      addr = line.substr(udp.size());
    } else if (line.rfind(web, 0) == 0 && line.size() > web.size() + suffix.size() && line.ends_with(suffix)) {
      addr = line.substr(web.size(), line.size() - web.size() - suffix.size());
    } else {
      continue;
    }
    const std::size_t colon = addr.rfind(':');
    if (colon != std::string::npos) port = std::atoi(addr.c_str() + colon + 1);
  }
  return port;
}

}  // namespace korvane_test
