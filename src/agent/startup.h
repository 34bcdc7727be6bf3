// Start-up steps of korvane-agent that come before the main loop: turning
// into a daemon, opening the log and the fatal configuration exit. All run
// on the main thread before any other thread or library starts.
#pragma once

#include <string>

namespace agent {

// Detaches from the terminal (fork, new session, fork), sends the standard
// streams to the null device and changes to /usr/sbin (a failure of the
// change is ignored). Returns only in the daemon.
void Daemonise();

// Creates the log directory, opens korvane-agent<suffix>.log there and writes
// the two start lines. On failure prints the complaint on standard output and
// exits with status 1.
void InitLog(const std::string& suffix);

// The log file's path for a suffix.
std::string LogFilePath(const std::string& suffix);

// Logs message, prints "korvane-agent: <message>" on standard error and exits
// with status 3.
[[noreturn]] void SayAndExit(const std::string& message);

}  // namespace agent
