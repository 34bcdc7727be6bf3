// korvane-server's entry: daemonises unless started with "-f", opens the log,
// reads server.cfg, starts every subsystem in order, waits for SIGTERM or
// SIGINT and stops what was started in reverse order.
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "alerting/alerting.h"
#include "apis/apis.h"
#include "dal/dal.h"
#include "server/server_config.h"
#include "services/services.h"
#include "sgfetch/sgfetch.h"
#include "util/log.h"

namespace {

constexpr const char* kVersion = "1.12.1";
constexpr const char* kBuildStamp = "201902210530";
constexpr const char* kLogDir = "../../var/log/korvane";
constexpr const char* kLogFile = "../../var/log/korvane/korvane-server.log";
constexpr const char* kDbDir = "../../var/lib/korvane/db/";

// Every signal the process may block; the synchronous faults stay deliverable.
sigset_t waitableSignals() {
  sigset_t set;
  sigfillset(&set);
  for (int sig : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT, SIGTRAP, SIGSYS, SIGKILL, SIGSTOP}) sigdelset(&set, sig);
  return set;
}

void startLog() {
  ::mkdir("../../var", 0755);
  ::mkdir("../../var/log", 0755);
  ::mkdir(kLogDir, 0755);
  if (util::Error e = util::log::OpenFile(kLogFile)) {
    std::printf("korvane-server: cannot open log file \"%s\": %s\n", kLogFile, e.Message().c_str());
    std::fflush(stdout);
    std::exit(1);
  }
  util::Logf("--8<-----------------------------------------------------");
  util::Logf("Korvane server v{} starting: pid={}, uid={}", kVersion, ::getpid(), ::getuid());
}

// Runs the registered stop operations in reverse order when it goes out of scope.
class StopSequence {
 public:
  void Register(std::function<void()> stop) { stops_.push_back(std::move(stop)); }
  ~StopSequence() {
    for (auto it = stops_.rbegin(); it != stops_.rend(); ++it) (*it)();
  }

 private:
  std::vector<std::function<void()>> stops_;
};

void waitForTermination(const sigset_t& set) {
  for (;;) {
    int sig = 0;
    if (sigwait(&set, &sig) != 0) break;
    if (sig == SIGTERM || sig == SIGINT) break;
  }
  util::Logf("main: exit sequence starting");
}

// Returns the process exit status.
int run() {
  StopSequence stops;
  stops.Register([] { util::Logf("log closed, goodbye"); });

  server::ServerConfig cfg;
  if (cfg.Read()) return 1;
  const bool debug = cfg.Debug();
  if (debug) util::Logf("debug mode enabled");

  if (dal::Start(kDbDir, debug)) return 1;
  stops.Register(dal::Fini);
  if (apis::StartWeb(debug, cfg.ApiEnable(), cfg.UiTcp(), cfg.ApiTcp(), cfg.Htpasswd(), cfg.mail, kVersion,
                     kBuildStamp)) {
    return 1;
  }
  stops.Register(apis::StopWeb);
  if (apis::StartUDP(debug, cfg.AgentUdp())) return 1;
  stops.Register(apis::StopUDP);
  if (alerting::Start(debug, cfg.mail)) return 1;
  stops.Register(alerting::Stop);
  if (sgfetch::Start(debug)) return 1;
  stops.Register(sgfetch::Stop);
  if (services::StartServiceAgent(debug)) return 1;
  stops.Register(services::StopServiceAgent);
  if (dal::StartDataDeleter(debug, cfg.RetentionDays())) return 1;
  stops.Register(dal::StopDataDeleter);

  waitForTermination(waitableSignals());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const bool foreground = argc == 2 && std::string(argv[1]) == "-f";
  if (!foreground) {
    (void)::daemon(1, 0);
    (void)::chdir("/usr/sbin");
  }
  // Block every signal before any thread starts, so that only the main
  // thread's sigwait sees them; other signals stay pending and are ignored.
  sigset_t set = waitableSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);

  startLog();
  return run();
}
