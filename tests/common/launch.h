// LaunchOnFreePorts: the one retrying helper, for the programs a test starts
// that cannot bind port 0 and tell which port they got (nginx, Redis,
// HAProxy, PHP-FPM, PostgreSQL, MariaDB; korvane-agent's server ports, which
// go into its configuration before the server it talks to runs). It takes
// ports the kernel hands out as free, frees them and starts the program on
// them; as any process may take a port between that moment and the
// program's bind, a program that could not bind is started again on other
// ports. Everything else binds port 0 through net.h.
// Any thread.
#pragma once

#include <functional>
#include <vector>

#include "net.h"

namespace korvane_test {

enum class Launch {
  kStarted,    // running, on the ports given
  kPortTaken,  // ended (or gave up) because a port was in use: try other ports
  kFailed,     // failed for another reason: stop trying
};

// Calls launch with count distinct free TCP ports (free for UDP as well when
// udp_too) until it answers kStarted (true) or kFailed (false), at most
// attempts times; *ports are the ports of the last call.
inline bool LaunchOnFreePorts(int count, const std::function<Launch(const std::vector<int>&)>& launch,
                              std::vector<int>* ports, bool udp_too = false, int attempts = 10) {
  for (int attempt = 0; attempt < attempts; ++attempt) {
    ports->clear();
    {
      // Held together while picking, so the ports differ from each other.
      std::vector<LoopbackSocket> held;
      while (static_cast<int>(ports->size()) < count) {
        LoopbackSocket t = LoopbackSocket::ClosedTcp();
        if (!t.Ok()) return false;
        if (udp_too) {
          int bound = 0;
          const int u = detail::bindLoopback(SOCK_DGRAM, t.Port(), &bound);
          if (u < 0) continue;  // taken for UDP: another one
          ::close(u);
        }
        ports->push_back(t.Port());
        held.push_back(std::move(t));
      }
    }
    switch (launch(*ports)) {
      case Launch::kStarted:
        return true;
      case Launch::kFailed:
        return false;
      case Launch::kPortTaken:
        break;
    }
  }
  return false;
}

}  // namespace korvane_test
