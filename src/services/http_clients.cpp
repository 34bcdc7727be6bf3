#include "services/http_clients.h"

namespace services {

// A function-local static, so the client is built once, on the first call, even when several
// threads call this at the same time.
const util::http::Client& MonitorHttpClient() {
  static const util::http::Client client([] {
    util::http::ClientOptions o;
    o.timeout = std::chrono::seconds(5);
    o.connect_timeout = std::chrono::seconds(5);
    o.follow_redirects = true;
    o.max_redirects = 10;
    o.verify_tls = true;
    return o;
  }());
  return client;
}

}  // namespace services
