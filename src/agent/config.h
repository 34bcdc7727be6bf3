// Reading and checking agent.cfg. ReadConfigFile runs once, on the main
// thread during start-up, right after the log is open; it checks the known
// keys in a fixed order and stops at the first fault, returning its message
// (the caller ends the program with it). InitAccessLogs collects the
// "access_logs:" groups afterwards.
#pragma once

#include <functional>
#include <string>

#include "agent/settings.h"
#include "cal/config.h"
#include "util/error.h"

namespace agent {

// Checks that a server host resolves as an IP host; the system resolver by
// default, a fake in tests (which must not ask name servers).
using HostResolver = std::function<util::Error(const std::string& host)>;
util::Error ResolveIpHost(const std::string& host);

// Fills *settings and *data from the file at path. On a fault returns the
// fatal message; *settings then holds nothing usable.
util::Error ReadConfigFile(const std::string& path, cal::ConfigData* data, Settings* settings,
                           const HostResolver& resolve = ResolveIpHost);

// Fills settings->access_logs from the "access_logs:" keys of data; logs
// "no access logs specified" when there are none.
void InitAccessLogs(const cal::ConfigData& data, Settings* settings);

}  // namespace agent
