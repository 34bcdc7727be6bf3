// korvane-server's entry: daemonises unless started with "-f", locks the
// storage directory (a second server on the same tree stops here, before it
// touches the log), opens the log, reads server.cfg, starts every subsystem
// in order, waits for SIGTERM or SIGINT and stops what was started in reverse
// order. It builds the subsystems as objects and owns them: storage, the web
// servers' alerting object, the UDP intake, the cloud discovery fetcher and
// the service scheduler.
#include <fcntl.h>
#include <malloc.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "alerting/alerting.h"
#include "apis/apis.h"
#include "apis/intake/udp.h"
#include "dal/dal.h"
#include "dal/dir_lock.h"
#include "dal/series_queries.h"
#include "server/server_config.h"
#include "services/services.h"
#include "sgfetch/sgfetch.h"
#include "util/http_client.h"
#include "util/log.h"

namespace {

constexpr const char* kVersion = "1.12.1";
constexpr const char* kBuildStamp = "201902210530";
constexpr const char* kLogDir = "../../var/log/korvane";
constexpr const char* kLogFile = "../../var/log/korvane/korvane-server.log";
constexpr const char* kDbDir = "../../var/lib/korvane/db/";
constexpr int kMappedFrom = 128 * 1024;

// Every signal the process may block; the synchronous faults stay deliverable.
sigset_t WaitableSignals() {
  sigset_t set;
  sigfillset(&set);
  for (int sig : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT, SIGTRAP, SIGSYS, SIGKILL, SIGSTOP}) sigdelset(&set, sig);
  return set;
}

// Signals other than SIGTERM and SIGINT change nothing. Besides being
// blocked and taken by the signal loop, they are set to be discarded, so that
// none can take its default action (ending or stopping the process) in the
// short moments while the loop's own mask is being switched.
void IgnoreOtherSignals() {
  for (int sig = 1; sig < NSIG; sig++) {
    if (sig == SIGTERM || sig == SIGINT || sig == SIGCHLD || sig == SIGKILL || sig == SIGSTOP) continue;
    if (sig == SIGSEGV || sig == SIGBUS || sig == SIGFPE || sig == SIGILL || sig == SIGABRT || sig == SIGTRAP ||
        sig == SIGSYS) {
      continue;
    }
    if (sig >= SIGRTMIN && sig <= SIGRTMAX) continue;
    std::signal(sig, SIG_IGN);
  }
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

// SIGTERM and SIGINT are caught by a handler that only writes the signal's
// number into this pipe; the main thread reads it. A handler (rather than
// sigwait alone) guarantees that neither can ever take its default action.
// Process-wide: a signal handler reaches nothing but what is global.
int g_signalPipe[2] = {-1, -1};

void OnTerminationSignal(int sig) {
  const int saved = errno;
  const unsigned char b = static_cast<unsigned char>(sig);
  (void)!::write(g_signalPipe[1], &b, 1);
  errno = saved;
}

void InstallTerminationHandlers() {
  if (::pipe2(g_signalPipe, O_CLOEXEC | O_NONBLOCK) != 0) return;
  struct sigaction sa {};
  sa.sa_handler = OnTerminationSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  ::sigaction(SIGTERM, &sa, nullptr);
  ::sigaction(SIGINT, &sa, nullptr);
}

void WaitForTermination() {
  // Only the main thread takes SIGTERM and SIGINT; every other thread keeps
  // them blocked from its creation.
  sigset_t term;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  sigaddset(&term, SIGINT);
  pthread_sigmask(SIG_UNBLOCK, &term, nullptr);
  struct pollfd pfd {g_signalPipe[0], POLLIN, 0};
  for (;;) {
    if (::poll(&pfd, 1, -1) < 0 && errno != EINTR) break;
    unsigned char b = 0;
    const ssize_t n = ::read(g_signalPipe[0], &b, 1);
    if (n == 0) break;
    if (n == 1 && (b == SIGTERM || b == SIGINT)) break;
  }
  pthread_sigmask(SIG_BLOCK, &term, nullptr);
  util::Logf("main: exit sequence starting");
}

#ifdef KORVANE_PLANT_STOP_UB
// Built only for scripts/sanitize.sh's own test (the CMake option
// KORVANE_PLANT_STOP_UB): a signed overflow after the log has closed, which
// nothing but UndefinedBehaviorSanitizer sees.
void PlantedStopUB(int status) {
  volatile int big = INT_MAX;
  volatile int sum = big + (status == 0 ? 1 : 2);
  (void)sum;
}
#endif

// Returns the process exit status, but for the stop of storage, which runs as
// Run returns: *storageLost is set when it could not leave the databases in
// place (a copy written to the log's folder, or lost and marked for the next
// start: each said in the log, or on standard error when the log has no
// room), or another process locked the storage directory while the server
// ran: each said in the log.
// serviceAgent is the caller's, which never destroys it: the scheduler's
// workers wait on their job queue until the process ends.
int Run(std::unique_ptr<dal::DirectoryLock> dirLock, std::unique_ptr<services::ServiceAgent>& serviceAgent,
        bool* storageLost) {
  // Declared before the stop sequence, so that they outlive every stop.
  std::optional<dal::Storage> storage;
  std::optional<apis::WebLayer> web;
  std::optional<apis::UdpServer> udp;
  StopSequence stops;
  stops.Register([] { util::Logf("log closed, goodbye"); });

  server::ServerConfig cfg;
  if (cfg.Read()) return 1;
  const bool debug = cfg.Debug();
  if (debug) util::Logf("debug mode enabled");

  storage.emplace(dal::StorageOptions{.directory = kDbDir, .debug = debug, .fallbackDirectory = kLogDir},
                  std::move(dirLock));
  if (storage->Start()) return 1;
  stops.Register([&, storageLost] {
    if (storage->Fini()) *storageLost = true;
  });
  // What every subsystem below posts to.
  const dal::Queues queues = storage->Queues();
  // The series queries on the store storage runs, for the web layer and the alerter.
  auto series = std::make_shared<const dal::SeriesQueries>(queues, storage->SeriesFiles());
  // Built before the web servers, which use them from their start; they start later, in order.
  auto alerts = std::make_shared<alerting::Alerting>(
      alerting::AlertingOptions{{.debug = debug, .mail = cfg.mail, .addresses = cfg.notify},
                                series,
                                cfg.AlerterIntervalForTest()},
      queues);
  auto fetcher = std::make_shared<sgfetch::Fetcher>(
      sgfetch::Options{.debug = debug, .storage = queues, .ec2Endpoint = cfg.ec2Endpoint});
  web.emplace(apis::WebOptions{.storage = queues,
                               .series = series,
                               .alerting = alerts,
                               .fetchGroupNow = [fetcher](const std::string& name) { fetcher->FetchOOB(name); },
                               .debug = debug,
                               .apiEnable = cfg.ApiEnable(),
                               .uiAddress = cfg.UiTcp(),
                               .agentDataAddress = cfg.ApiTcp(),
                               .htpasswdPath = cfg.Htpasswd(),
                               .mail = cfg.mail,
                               .version = kVersion,
                               .buildStamp = kBuildStamp,
                               .idleTimeout = cfg.IdleTimeout()});
  if (web->Start()) return 1;
  stops.Register([&] { web->Stop(); });
  udp.emplace(queues);
  if (udp->Start(cfg.AgentUdp())) return 1;
  stops.Register([&] { udp->Stop(); });
  if (alerts->Start()) return 1;
  stops.Register([alerts] { alerts->Stop(); });
  fetcher->Start();
  stops.Register([fetcher] { fetcher->Stop(); });
  services::AgentOptions agentOptions;
  agentOptions.debug = debug;
  agentOptions.storage = queues;
  serviceAgent = std::make_unique<services::ServiceAgent>(std::move(agentOptions));
  serviceAgent->Start();
  stops.Register([&serviceAgent] { serviceAgent->Stop(); });
  if (storage->StartDataDeleter(cfg.RetentionDays())) return 1;
  stops.Register([&] { storage->StopDataDeleter(); });

  WaitForTermination();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const bool foreground = argc == 2 && std::string(argv[1]) == "-f";
  if (!foreground) {
    (void)::daemon(1, 0);
    (void)::chdir("/usr/sbin");
  }
  // Block every signal before any thread starts, so that no other thread
  // ever takes one; the main thread unblocks SIGTERM and SIGINT once running.
  sigset_t set = WaitableSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  // Blocks of kMappedFrom bytes and more are mapped on their own and given
  // back to the system when freed. Left to itself the C allocator raises
  // this threshold to the size of the first such block freed, and keeps
  // every later one (request bodies of megabytes, what decoding them copies)
  // in its arenas for good.
  (void)::mallopt(M_MMAP_THRESHOLD, kMappedFrom);
  IgnoreOtherSignals();
  InstallTerminationHandlers();

  // Before the log opens: a second server must not write into the log of the
  // one that holds the directory. The refusal names the holder: another
  // server ("in use by another process (pid N)"), or a process that locked
  // the folder itself (a backup under flock).
  auto [dirLock, lockErr] = dal::DirectoryLock::Acquire(kDbDir);
  if (lockErr) {
    std::printf("korvane-server: cannot lock the storage directory \"%s\": %s\n", kDbDir, lockErr.Message().c_str());
    std::fflush(stdout);
    return 1;
  }

  startLog();
  if (util::Error e = util::http::GlobalInit()) util::Logf("main: {}", e);
  // Never destroyed (see Run).
  std::unique_ptr<services::ServiceAgent> serviceAgent;
  bool storageLost = false;
  int status = Run(std::move(dirLock), serviceAgent, &storageLost);
  // A stop that could not leave the databases in place is no success.
  if (storageLost) status = 1;
  // Every subsystem has stopped and the stop sequence is logged. Threads that
  // were never joined (connections the web stop gave up waiting for, the
  // service workers) may still run: end the process here, without the
  // exit-time destructors that would free what they use under them.
  std::fflush(nullptr);
#ifdef KORVANE_PLANT_STOP_UB
  PlantedStopUB(status);
#endif
  std::_Exit(status);
}
