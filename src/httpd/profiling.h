// The profiling listener of debug mode: a separate HTTP server on
// 127.0.0.1:8081 (loopback only: it has no authentication) with pages under
// /debug/pprof/ describing the running process (threads, memory, command
// line). Started by the web layer in debug mode; a bind failure is ignored.
#pragma once

#include <memory>

#include "httpd/server.h"

namespace httpd {

inline constexpr const char* kPprofAddress = "127.0.0.1:8081";

// Starts the listener; nullptr when the address cannot be bound.
std::shared_ptr<HttpServer> StartPprof(const std::string& address = kPprofAddress);

}  // namespace httpd
