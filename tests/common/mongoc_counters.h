// The shared-memory counters file libmongoc leaves behind, for the tests that
// start korvane-server and compare what it prints on its terminal.
//
// libmongoc initialises itself when the library is loaded, before main and
// before the server can install its log handler, and creates
// /dev/shm/mongoc-<pid> for its counters; a process that ends normally
// removes its file, a killed one leaves it. When a later process gets the
// same pid, the file is taken and libmongoc prints "Falling back to malloc
// for counters." on standard error. A file named after a pid is debris
// whenever that pid is not a living process: the forked child removes the
// file of its own pid before exec, and a test that kills a server removes its
// file before reaping it (until then the pid cannot be reused).
//
// RemoveMongocCounters uses only async-signal-safe calls, so a child forked
// from a threaded test may call it before exec. Any thread.
#pragma once

#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <charconv>
#include <cstring>

namespace korvane_test {

inline void RemoveMongocCounters(pid_t pid) {
  char path[64] = "/dev/shm/mongoc-";
  const std::size_t prefix = std::strlen(path);
  auto [end, ec] = std::to_chars(path + prefix, path + sizeof path - 1, static_cast<unsigned>(pid));
  if (ec != std::errc()) return;
  *end = '\0';
  ::unlink(path);
}

// Waits for the child pid to end, removes its counters file and reaps it;
// its wait status.
inline int ReapAndRemoveMongocCounters(pid_t pid) {
  siginfo_t info{};
  ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT);
  RemoveMongocCounters(pid);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return status;
}

}  // namespace korvane_test
