/*
 * Runs the start-up steps that come before the main loop: detaching into a daemon, creating and
 * opening the log, and the fatal-message exit. Daemonise must run before InitLog if the log is to
 * be opened in the daemon rather than in the parent.
 */
#include "agent/startup.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "agent/settings.h"
#include "util/log.h"

namespace agent {
namespace {

void toNull(int fd, int flags) {
  // The temporary descriptor is close-on-exec, but the one dup2 creates is not, so children still
  // inherit the null streams.
  int null = ::open("/dev/null", flags | O_CLOEXEC);
  if (null < 0) return;
  ::dup2(null, fd);
  ::close(null);
}

// Creates dir and its missing parents with mode 0755.
void mkdirAll(const std::string& dir) {
  // For "../../var/log/korvane" this makes "..", "../..", "../../var", "../../var/log" and then
  // the full path. mkdir failures, such as the directory already existing, are ignored.
  for (std::size_t i = 1; i <= dir.size(); ++i) {
    if (i == dir.size() || dir[i] == '/') ::mkdir(dir.substr(0, i).c_str(), 0755);
  }
}

}  // namespace

void Daemonise() {
  pid_t pid = fork();
  if (pid < 0) {
    std::perror("korvane-agent: fork");
    std::exit(1);
  }
  // The parent leaves with _exit so its stdio buffers and atexit handlers are not run a second
  // time.
  if (pid > 0) _exit(0);
  setsid();
  // The second fork leaves a process that is not a session leader, so it cannot gain a controlling
  // terminal again.
  pid = fork();
  if (pid < 0) _exit(1);
  if (pid > 0) _exit(0);
  toNull(0, O_RDONLY);
  toNull(1, O_WRONLY);
  toNull(2, O_WRONLY);
  if (chdir("/usr/sbin") != 0) {
    // Ignored: relative paths then resolve against the old directory.
  }
}

std::string LogFilePath(const std::string& suffix) {
  return std::string(kLogDir) + "/korvane-agent" + suffix + ".log";
}

void InitLog(const std::string& suffix) {
  // The log path is relative, so this depends on the directory Daemonise changed to.
  mkdirAll(kLogDir);  // failures show up when the file is opened
  const std::string path = LogFilePath(suffix);
  if (auto err = util::log::OpenFile(path)) {
    // err reads "open <path>: <reason>".
    std::printf("korvane-agent: cannot open log file \"%s\": %s\n", path.c_str(), err.Message().c_str());
    std::fflush(stdout);
    std::exit(1);
  }
  util::Logf("--8<-----------------------------------------------------");
  util::Logf("Korvane agent v{} starting: pid={}, uid={}", kAgentVersion, getpid(), getuid());
}

void SayAndExit(const std::string& message) {
  util::Logf("{}", message);
  std::fprintf(stderr, "korvane-agent: %s\n", message.c_str());
  // Status 3 sets configuration failures apart from the status 1 used for fork and log-file
  // failures.
  std::exit(3);
}

}  // namespace agent
