/*
 * Starts real server programs as child processes for tests, waits until they listen, and provides
 * fake HTTP and bare TCP peers. Process spawns a child whose stdout and stderr are appended to a
 * log file, and later stops and reaps it. RealServer builds on it: launchUntil starts the program
 * and polls a readiness check until it holds, the child ends, or 120 s pass. On failure it stores
 * the reason followed by server.log in error_. Readiness for port-based servers comes from /proc:
 * listening sockets in /proc/net/tcp are matched against the fd links of the child and all its
 * descendants. FakeHttpServer::serve reads one request per connection, records it under mu_, and
 * sends the handler's reply.
 */
#include "servers.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "../common/wait.h"

// Passed to spawned children so they inherit the test's environment.
extern char** environ;

namespace services_test {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

std::string ThreadStates(pid_t pid) {
  std::string states;
  std::error_code ec;
  for (const auto& t : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    // The state follows the parenthesised command name: "12 (name) T ...".
    const std::string stat = ReadFile(t.path().string() + "/stat");
    // rfind, not find: the command name may itself contain ')', so only the last one ends it. For
    // "12 (a) b) T 1" the state found is 'T'.
    const std::size_t close = stat.rfind(')');
    states += close == std::string::npos || close + 2 >= stat.size() ? '?' : stat[close + 2];
  }
  return states;
}

// Sends SIGSTOP, then polls every 1 ms for up to 5 s until every thread reports 'T'. Returns true
// only in that case.
bool FreezeProcess(pid_t pid) {
  if (::kill(pid, SIGSTOP) != 0) return false;
  const auto end = Clock::now() + 5s;
  while (Clock::now() < end) {
    const std::string states = ThreadStates(pid);
    // An empty result means the task directory vanished; waiting longer cannot succeed.
    if (states.empty()) break;  // gone
    // No character other than 'T' means all threads are stopped. States is known to be non-empty
    // here.
    if (states.find_first_not_of('T') == std::string::npos) return true;
    std::this_thread::sleep_for(1ms);
  }
  ::kill(pid, SIGCONT);
  return false;
}

namespace {

// The socket inodes listening on port of an IPv4 address, from /proc/net/tcp
// ("sl local_address rem_address st ... inode", addresses as hex "IP:PORT").
std::vector<std::string> listeningInodes(int port) {
  std::vector<std::string> inodes;
  std::istringstream in(ReadFile("/proc/net/tcp"));
  std::string line;
  std::getline(in, line);  // the header
  // Port 8080 gives ":1F90", compared with the tail of the local "HEX-IP:PORT" field. The match is
  // on the port alone.
  const std::string want = fmt::format(":{:04X}", port);
  while (std::getline(in, line)) {
    std::istringstream f(line);
    std::string sl, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
    f >> sl >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
    // "0A" is the kernel's listen state. The size test ensures an address precedes the port.
    if (state == "0A" && local.size() > want.size() && local.ends_with(want)) inodes.push_back(inode);
  }
  return inodes;
}

// pid and every process below it (servers run under runuser fork their own).
std::vector<pid_t> processFamily(pid_t pid) {
  // Maps each parent pid to its children from every numeric /proc entry, then walks breadth-first
  // from pid. The result always starts with pid, even if that process is gone.
  std::map<pid_t, std::vector<pid_t>> children;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = e.path().filename().string();
    if (name.empty() || !std::all_of(name.begin(), name.end(), [](char c) { return std::isdigit(static_cast<unsigned char>(c)); })) {
      continue;
    }
    // "pid (comm) state ppid ...": the name may hold blanks, the parent follows its ')'.
    const std::string stat = ReadFile(e.path().string() + "/stat");
    const std::size_t close = stat.rfind(')');
    // An unreadable stat (process ended meanwhile) has no ')' and is skipped.
    if (close == std::string::npos) continue;
    std::istringstream f(stat.substr(close + 1));
    std::string state;
    pid_t parent = 0;
    // After ')' come the state and then the parent pid.
    f >> state >> parent;
    children[parent].push_back(static_cast<pid_t>(std::atol(name.c_str())));
  }
  std::vector<pid_t> family = {pid};
  // Indices, not iterators: push_back inside the loop may reallocate family.
  for (std::size_t i = 0; i < family.size(); i++) {
    for (pid_t c : children[family[i]]) family.push_back(c);
  }
  return family;
}

// Whether pid, or a process below it, listens on 127.0.0.1:port.
bool listensFor(pid_t pid, int port) {
  const std::vector<std::string> inodes = listeningInodes(port);
  // With no listening socket on the port at all, walking every process's fds is skipped.
  if (inodes.empty()) return false;
  for (pid_t p : processFamily(pid)) {
    std::error_code ec;
    for (const auto& fd : std::filesystem::directory_iterator("/proc/" + std::to_string(p) + "/fd", ec)) {
      // A socket fd links to "socket:[INODE]". An unreadable link yields an empty target, which
      // matches no inode.
      const std::string target = std::filesystem::read_symlink(fd.path(), ec).string();
      for (const std::string& inode : inodes) {
        if (target == "socket:[" + inode + "]") return true;
      }
    }
  }
  return false;
}

std::string replaceDir(std::string text, const std::string& dir) {
  // 5 is the length of "{dir}". Each pass restarts the search from the beginning.
  for (std::size_t p; (p = text.find("{dir}")) != std::string::npos;) text.replace(p, 5, dir);
  return text;
}

}  // namespace

// Runs argv with a PATH lookup and captures stdout and stderr together into *out. Returns the exit
// code, or -1 when the spawn fails or the child did not exit normally.
int RunCommand(const std::vector<std::string>& argv, std::string* out) {
  int pipefd[2];
  // O_CLOEXEC keeps the original pipe ends out of the child; only the copies on fds 1 and 2
  // survive exec.
  if (::pipe2(pipefd, O_CLOEXEC) != 0) return -1;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, pipefd[1], 1);
  posix_spawn_file_actions_adddup2(&fa, pipefd[1], 2);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  ::close(pipefd[1]);
  std::string text;
  char buf[4096];
  // Output is drained before waitpid, so a child that writes more than the pipe holds cannot block
  // forever.
  for (ssize_t n; (n = ::read(pipefd[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
  ::close(pipefd[0]);
  // On a failed spawn the write end is already closed, so *out receives empty text.
  if (out) *out = text;
  if (rc != 0) return -1;
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Sends text and collects the reply until the peer closes, 5 s pass without data, or until appears
// in it. An empty until reads to close or silence. Returns "" when the connection cannot be made.
std::string TcpExchange(int port, const std::string& text, const std::string& until) {
  int fd = korvane_test::ConnectLoopback(port);
  if (fd < 0) return "";
  ::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
  std::string reply;
  char buf[4096];
  pollfd p{fd, POLLIN, 0};
  while (::poll(&p, 1, 5000) > 0) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    reply.append(buf, static_cast<std::size_t>(n));
    if (!until.empty() && reply.find(until) != std::string::npos) break;
  }
  ::close(fd);
  return reply;
}

// Stdin is /dev/null; stdout is appended to log_path and stderr is duplicated onto it. The env
// entries come before the inherited environ entries. posix_spawn does no PATH search, so argv[0]
// must be a path.
bool Process::Start(const std::vector<std::string>& argv, const std::string& log_path,
                    const std::vector<std::string>& env) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  // The child starts with no signal blocked, whatever the test's threads do.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<char*> envp;
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  for (char** e = environ; *e != nullptr; ++e) envp.push_back(*e);
  envp.push_back(nullptr);
  int rc = posix_spawn(&pid_, args[0], &fa, &attr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  // pid_ -1 makes Stop and Exited treat a failed start as not running.
  if (rc != 0) pid_ = -1;
  return rc == 0;
}

// Sends SIGTERM and polls every 10 ms for up to 5 s; after that it sends SIGKILL and waits
// blocking. The loop also ends when waitpid reports an error, for example a child already reaped.
void Process::Stop() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  auto end = Clock::now() + 5s;
  int status = 0;
  while (::waitpid(pid_, &status, WNOHANG) == 0) {
    if (Clock::now() > end) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
      break;
    }
    std::this_thread::sleep_for(10ms);
  }
  pid_ = -1;
}

// Only a reap of pid_ now counts as ended. A reap clears pid_, so later calls return true without
// calling waitpid again.
bool Process::Exited() {
  if (pid_ <= 0) return true;
  int status = 0;
  if (::waitpid(pid_, &status, WNOHANG) != pid_) return false;
  pid_ = -1;
  return true;
}

// Returns false so callers can write "return fail(...)". The log is read before Stop and includes
// everything the server wrote.
bool RealServer::fail(const std::string& why) {
  error_ = why + "\n" + ReadFile(dir_.File("server.log"));
  proc_.Stop();
  return false;
}

// Ready once every port is listened on by the child or a descendant. For ports {8080, 8081} the
// message reads "listening on port 8080, 8081".
bool RealServer::launch(const std::vector<std::string>& argv, const std::vector<int>& ports) {
  std::string port_list;
  for (int p : ports) port_list += (port_list.empty() ? "" : ", ") + std::to_string(p);
  return launchUntil(argv, {}, "listening on port " + port_list, [&] {
    return std::all_of(ports.begin(), ports.end(), [&](int p) { return listensFor(proc_.Pid(), p); });
  });
}

bool RealServer::launchUntil(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                             const std::string& what, const std::function<bool()>& ready) {
  if (::access(argv[0].c_str(), X_OK) != 0) return fail(argv[0] + " is not installed (scripts/install-deps.sh)");
  if (!proc_.Start(argv, dir_.File("server.log"), env)) return fail("cannot start " + argv[0]);
  // Reset on each attempt; launchOnFreePorts reads it after a failed launch.
  ended_early_ = false;
  // Generous: a loaded machine may take long to start a database server;
  // a server that fails ends, and that is seen at once.
  bool ended = false;
  const bool ok = korvane_test::WaitUntil(
      [&] {
        // Exited runs before ready, so a server that died ends the wait at its next poll instead
        // of after 120 s.
        ended = proc_.Exited();
        return ended || ready();
      },
      120s);
  if (ended) {
    // Set so launchOnFreePorts reports kPortTaken for a server that ended, rather than a plain
    // failure.
    ended_early_ = true;
    return fail(argv[0] + " ended before " + what);
  }
  return ok || fail(argv[0] + " is not " + what + " after 120 s");
}

// Clears held_, then tries the launch through korvane_test::LaunchOnFreePorts. Each attempt clears
// error_, so a success carries no stale message.
bool RealServer::launchOnFreePorts(int count,
                                   const std::function<std::vector<std::string>(const std::vector<int>&)>& argv_for,
                                   std::vector<int>* ports) {
  held_.clear();
  const bool ok = korvane_test::LaunchOnFreePorts(
      count,
      [&](const std::vector<int>& p) {
        error_.clear();
        if (launch(argv_for(p), p)) return korvane_test::Launch::kStarted;
        return ended_early_ ? korvane_test::Launch::kPortTaken : korvane_test::Launch::kFailed;
      },
      ports);
  // Copied even on failure, so ports_ holds whatever ports were last reported.
  ports_ = *ports;
  return ok;
}

// Replaces held_ with one HoldClosed handle for each port in ports_.
void RealServer::holdPorts() {
  held_.clear();
  for (int p : ports_) held_.push_back(korvane_test::LoopbackSocket::HoldClosed(p));
}

bool RealServer::launchOnFreePort(const std::function<std::vector<std::string>(int)>& argv_for, int* port) {
  std::vector<int> ports;
  const bool ok = launchOnFreePorts(1, [&](const std::vector<int>& p) { return argv_for(p[0]); }, &ports);
  *port = ports.empty() ? 0 : ports[0];
  return ok;
}

// The config is rewritten inside argv_for, because each launch attempt gets a new port. "{{" and
// "}}" are fmt's escapes for literal braces; {0} is the directory and {1} the caller's server
// blocks, with "{dir}" replaced.
bool Nginx::Start(const std::function<std::string(int port)>& server_blocks) {
  const std::string& d = Dir();
  std::filesystem::create_directories(d + "/html");
  auto argv_for = [&](int port) {
    WriteFile(d + "/nginx.conf", fmt::format(R"(daemon off;
master_process off;
pid {0}/nginx.pid;
error_log {0}/error.log;
events {{ worker_connections 64; }}
http {{
  access_log off;
  client_body_temp_path {0}/tmp-body;
  proxy_temp_path {0}/tmp-proxy;
  fastcgi_temp_path {0}/tmp-fastcgi;
  uwsgi_temp_path {0}/tmp-uwsgi;
  scgi_temp_path {0}/tmp-scgi;
  {1}
}}
)",
                                             d, replaceDir(server_blocks(port), d)));
    return std::vector<std::string>{"/usr/sbin/nginx", "-p", d, "-c", d + "/nginx.conf"};
  };
  return launchOnFreePort(argv_for, &port_);
}

bool Nginx::StartTls(const TestCA& ca, const std::string& locations) {
  return Start([&](int port) {
    return fmt::format("server {{\n  listen 127.0.0.1:{} ssl;\n  ssl_certificate {};\n  ssl_certificate_key {};\n  {}\n}}\n",
                       port, ca.server_cert, ca.server_key, locations);
  });
}

// Persistence is off, the server stays in the foreground and binds loopback only. The port line is
// appended on each attempt.
bool Redis::Start(const std::string& password) {
  std::string conf = fmt::format("bind 127.0.0.1\ndir {}\nsave \"\"\nappendonly no\ndaemonize no\n", Dir());
  // The password goes into the file quoted, so blanks and line breaks survive.
  if (!password.empty()) {
    std::string quoted = "\"";
    for (char c : password) {
      // A password of a"b becomes requirepass "a\"b". CR and LF become \r and \n, so they cannot
      // end the directive.
      if (c == '\r') quoted += "\\r";
      else if (c == '\n') quoted += "\\n";
      else if (c == '"' || c == '\\') quoted += std::string("\\") + c;
      else quoted += c;
    }
    conf += "requirepass " + quoted + "\"\n";
  }
  return launchOnFreePort(
      [&](int port) {
        WriteFile(dir_.File("redis.conf"), conf + fmt::format("port {}\n", port));
        return std::vector<std::string>{"/usr/bin/redis-server", dir_.File("redis.conf")};
      },
      &port_);
}

bool Memcached::Start() {
  // Port -1: a port of the kernel's choice, which memcached writes into the
  // file MEMCACHED_PORT_FILENAME names ("TCP INET: 43817"), once it listens.
  // memcached writes it after dropping root: into a folder every user may write to.
  const std::string run_dir = dir_.File("run");
  std::filesystem::create_directories(run_dir);
  ::chmod(run_dir.c_str(), 0777);
  const std::string port_file = run_dir + "/ports.txt";
  std::vector<std::string> argv = {"/usr/bin/memcached", "-l", "127.0.0.1", "-p", "-1", "-U", "0"};
  // memcached refuses to run as root unless told which user to become.
  if (::geteuid() == 0) {
    argv.push_back("-u");
    argv.push_back("nobody");
  }
  // Cleared so a failed start does not leave an earlier port behind.
  port_ = 0;
  if (!launchUntil(argv, {"MEMCACHED_PORT_FILENAME=" + port_file}, "listening", [&] {
        const std::string text = ReadFile(port_file);
        const std::size_t at = text.find("TCP INET: ");
        if (at == std::string::npos) return false;
        // 10 is the length of "TCP INET: "; for "TCP INET: 43817" this parses 43817. The file
        // alone is not trusted: the port must also be listened on.
        port_ = std::atoi(text.c_str() + at + 10);
        return port_ > 0 && listensFor(proc_.Pid(), port_);
      })) {
    return false;
  }
  // The port is the kernel's choice, not one from launchOnFreePorts, so nothing is held for it.
  ports_ = {port_};
  held_.clear();
  return true;
}

// Regenerates the config for each attempt from the candidate ports, with "{dir}" replaced by the
// server directory.
bool HAProxy::Start(int count, const std::function<std::string(const std::vector<int>& ports)>& config) {
  return launchOnFreePorts(
      count,
      [&](const std::vector<int>& ports) {
        WriteFile(dir_.File("haproxy.cfg"), replaceDir(config(ports), Dir()));
        return std::vector<std::string>{"/usr/sbin/haproxy", "-db", "-f", dir_.File("haproxy.cfg")};
      },
      &ports_);
}

bool PhpFpm::Start() {
  const std::string& d = Dir();
  // The pool listens on the Unix socket Socket() with two fixed children. The status path is
  // exposed at /status.
  WriteFile(d + "/fpm.conf", fmt::format(R"([global]
pid = {0}/fpm.pid
error_log = {0}/fpm-error.log
daemonize = no
[www]
listen = {1}
pm = static
pm.max_children = 2
pm.status_path = /status
)",
                                          d, Socket()));
  // Debian names the program after the PHP version (php-fpm8.2).
  std::string program = "/usr/sbin/php-fpm";
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/usr/sbin", ec)) {
    // Any /usr/sbin entry whose name starts with php-fpm replaces the default path. With several
    // matches, the last one the iteration yields is kept.
    if (e.path().filename().string().rfind("php-fpm", 0) == 0) program = e.path().string();
  }
  std::vector<std::string> argv = {program, "-F", "-n", "-y", d + "/fpm.conf"};
  // The pool runs as the invoking user; as root that needs -R.
  if (::geteuid() == 0) argv.push_back("-R");
  // Ready once the socket file exists; no TCP check applies.
  return launchUntil(argv, {}, "listening on " + Socket(), [&] { return std::filesystem::exists(Socket()); });
}

bool TestCA::Make(const std::string& dir) {
  ca_cert = dir + "/ca.pem";
  server_cert = dir + "/server.pem";
  server_key = dir + "/server.key";
  const std::string ca_key = dir + "/ca.key", csr = dir + "/server.csr", ext = dir + "/ext.cnf";
  WriteFile(ext, "subjectAltName=IP:127.0.0.1,DNS:localhost\n");
  std::string out;
  if (RunCommand({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", ca_key, "-out", ca_cert,
                  "-days", "2", "-subj", "/CN=Korvane Test CA"},
                 &out) != 0) {
    return false;
  }
  if (RunCommand({"openssl", "req", "-newkey", "rsa:2048", "-nodes", "-keyout", server_key, "-out", csr, "-subj",
                  "/CN=127.0.0.1"},
                 &out) != 0) {
    return false;
  }
  return RunCommand({"openssl", "x509", "-req", "-in", csr, "-CA", ca_cert, "-CAkey", ca_key, "-CAcreateserial",
                     "-out", server_cert, "-days", "2", "-extfile", ext},
                    &out) == 0;
}

// serve stores header names lowercased, so lookups must pass lowercase names. A missing header
// yields "".
std::string FakeRequest::Header(const std::string& lower_name) const {
  auto it = headers.find(lower_name);
  return it == headers.end() ? "" : it->second;
}

// Status(404, "no") gives "HTTP/1.1 404 X\r\nContent-Length: 2\r\nConnection: close\r\n\r\nno".
// Each extra header must end in "\r\n", because the text goes right before the blank line.
FakeReply FakeReply::Status(int code, const std::string& body, const std::string& extra_headers) {
  FakeReply r;
  r.raw = fmt::format("HTTP/1.1 {} X\r\nContent-Length: {}\r\nConnection: close\r\n{}\r\n{}", code, body.size(),
                      extra_headers, body);
  return r;
}

// A reply that sends nothing and holds the connection until the server stops.
FakeReply FakeReply::Hang() {
  FakeReply r;
  r.hang = true;
  return r;
}

std::string FakeHttpServer::Url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(Port()) + path;
}

// Returns a copy taken under mu_, so serving threads may keep appending.
std::vector<FakeRequest> FakeHttpServer::Requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

void FakeHttpServer::serve(int conn) {
  std::string data;
  char buf[8192];
  FakeRequest req;
  std::size_t head_end = std::string::npos;
  // Reads until the request is whole; a Stop shuts the connection down,
  // which ends the read.
  for (;;) {
    ssize_t n = ::recv(conn, buf, sizeof buf, 0);
    if (n <= 0) break;
    data.append(buf, static_cast<std::size_t>(n));
    if (head_end == std::string::npos) head_end = data.find("\r\n\r\n");
    if (head_end == std::string::npos) continue;
    std::istringstream head(data.substr(0, head_end));
    std::string line;
    std::getline(head, line);
    std::istringstream first(line);
    first >> req.method >> req.target >> req.version;
    // The head is reparsed each time more body bytes arrive, so headers are cleared first to avoid
    // duplicates.
    req.headers.clear();
    while (std::getline(head, line)) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      auto colon = line.find(':');
      if (colon == std::string::npos) continue;
      std::string name = line.substr(0, colon);
      std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
      std::string value = line.substr(colon + 1);
      value.erase(0, value.find_first_not_of(' '));
      req.headers.emplace(name, value);
    }
    std::size_t want = 0;
    if (auto cl = req.Header("content-length"); !cl.empty()) want = std::stoul(cl);
    // The 4 is the "\r\n\r\n" separator. Reading continues until Content-Length body bytes have
    // arrived; surplus bytes are ignored.
    if (data.size() - head_end - 4 < want) continue;
    req.body = data.substr(head_end + 4, want);
    break;
  }
  // An incomplete head, or a server that is stopping, records nothing and sends nothing.
  if (head_end == std::string::npos || peer_.Stopping()) return;
  {
    std::lock_guard lock(mu_);
    // Recorded before the handler runs, so tests see a request even when its reply is delayed or
    // hangs.
    requests_.push_back(req);
  }
  FakeReply reply = handler_(req);
  // When Pause returns false, the reply is dropped.
  if (reply.delay.count() > 0 && !peer_.Pause(reply.delay)) return;
  if (reply.hang) {
    peer_.WaitForStop();
    return;
  }
  // send may write only part of the data; the loop resumes at off until all is sent or an error
  // occurs.
  for (std::size_t off = 0; off < reply.raw.size();) {
    ssize_t n = ::send(conn, reply.raw.data() + off, reply.raw.size() - off, MSG_NOSIGNAL);
    if (n <= 0) break;
    off += static_cast<std::size_t>(n);
  }
  ::shutdown(conn, SHUT_WR);
}

// ---- bare TCP peer ----

// A Stop shuts every connection down, which ends a blocked send or read.
bool TcpPeer::SendAll(int fd, std::string_view data) const {
  // Stopping is checked before every send. EINTR retries; any other error, or 0 bytes sent,
  // returns false.
  while (!data.empty()) {
    if (Stopping()) return false;
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

bool TcpPeer::ReadUntil(int fd, std::string_view text) const {
  std::string got;
  char buf[4096];
  // The search covers all bytes read so far, so text split across two reads is still found.
  while (got.find(text) == std::string::npos) {
    if (Stopping()) return false;
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    got.append(buf, static_cast<std::size_t>(n));
  }
  return true;
}

// Returns true when the peer closes (recv returns 0) or the connection fails, unless the peer is
// stopping. Returns false once limit has passed.
bool TcpPeer::WaitForClose(int fd, std::chrono::milliseconds limit) const {
  const auto end = Clock::now() + limit;
  char buf[4096];
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    // A poll timeout or interruption loops back to recompute the time left.
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN)) return !Stopping();
  }
}

}  // namespace services_test
