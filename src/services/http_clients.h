// The HTTP clients shared by the HTTP monitors (PHP-FPM, HTTP URL, HAProxy):
// 5 seconds for the whole exchange and for each connection with its TLS
// handshake, a new connection per request, redirects followed up to 10
// times, no proxy, and server certificates verified against the system CAs.
// Made once, on first use; any worker thread may use them at once.
#pragma once

#include "util/http_client.h"

namespace services {

const util::http::Client& MonitorHttpClient();

}  // namespace services
