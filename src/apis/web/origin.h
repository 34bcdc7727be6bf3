// The cross-site guard of the web UI server's POST routes. A browser sends an
// Origin header with every cross-site POST and resends cached basic
// credentials with it, so a POST that carries an Origin must come from this
// server itself: the origin's host and port must be those of the request's
// Host header (scheme http or https, default ports left out). Requests
// without an Origin (programs, agents, older browsers' same-site forms) pass.
// Pure functions; called on connection threads.
#pragma once

#include <string_view>

#include "httpd/types.h"

namespace apis {

// True when the Origin header is absent or names the host the request was sent to.
bool SameOrigin(std::string_view origin, std::string_view host);

// True when the handler may go on; otherwise logs the refusal and replies 403.
bool EnsureSameOrigin(httpd::ResponseWriter& w, const httpd::Request& r);

}  // namespace apis
