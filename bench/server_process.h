// A real korvane-server for the end-to-end benchmarks of the HTTP servers: a
// temporary install tree (the shared test kit's TempTree; templates and
// static files copied from share/korvane), every listener on 127.0.0.1 port
// 0, started with -f; Start reads the ports the kernel gave from the log.
// Also its resident and peak memory, and a stop by SIGTERM. Used by one
// benchmark thread.
#pragma once

#include <grp.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "../tests/common/listen_lines.h"
#include "../tests/common/temp_tree.h"
#include "../tests/common/wait.h"

namespace bench {

namespace fs = std::filesystem;

// A field of /proc/<pid>/status in KiB ("VmRSS", "VmHWM"); 0 when unknown.
inline long StatusKiB(pid_t pid, const std::string& field) {
  std::istringstream in(korvane_test::ReadFile("/proc/" + std::to_string(pid) + "/status"));
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field + ":", 0) == 0) return std::stol(line.substr(field.size() + 1));
  }
  return 0;
}

class ServerProcess {
 public:
  // extraConfig: more server.cfg lines. keep: the tree stays after the run.
  // prefix: the name of the temporary tree (with a random suffix).
  ServerProcess(const std::string& server, const std::string& share, const std::string& extraConfig, bool keep,
                const std::string& prefix = "korvane-http-bench")
      : server_(server), tree_(prefix) {
    if (keep) ::setenv("KEEP_TREE", "1", 1);
    for (const char* d : {"usr/sbin", "usr/share", "etc/korvane", "var/lib/korvane/db", "var/log/korvane"}) {
      fs::create_directories(root_ / d);
    }
    fs::copy(share, root_ / "usr/share/korvane", fs::copy_options::recursive);
    tree_.Write("etc/korvane/server.cfg",
                "listen.web-ui = 127.0.0.1:0\nlisten.agent-data = 127.0.0.1:0\nlisten.agent-metrics = 127.0.0.1:0\n"
                "aws.ec2.endpoint = http://127.0.0.1:1/\n" +
                    extraConfig);
  }
  ~ServerProcess() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  void WriteFile(const std::string& rel, const std::string& content) { tree_.Write(rel, content); }

  // Start runs the server as uid and gid (its tree handed to them) under a
  // task limit (RLIMIT_NPROC), as `setpriv --reuid --regid --clear-groups`
  // under `prlimit --nproc` would: the limit does not hold for root.
  void RunAs(uid_t uid, gid_t gid, rlim_t tasks) {
    std::error_code ec;
    (void)!::chown(root_.c_str(), uid, gid);
    for (const auto& e : fs::recursive_directory_iterator(root_, ec)) (void)!::lchown(e.path().c_str(), uid, gid);
    runAs_ = {uid, gid, tasks};
  }

  // Starts korvane-server -f and waits until it listens; false (with its log) when it did not.
  bool Start() {
    pid_ = ::fork();
    if (pid_ == 0) {
      if (runAs_.tasks > 0) {
        const rlimit lim{runAs_.tasks, runAs_.tasks};
        if (::setrlimit(RLIMIT_NPROC, &lim) != 0 || ::setgroups(0, nullptr) != 0 ||
            ::setresgid(runAs_.gid, runAs_.gid, runAs_.gid) != 0 ||
            ::setresuid(runAs_.uid, runAs_.uid, runAs_.uid) != 0) {
          ::_exit(126);
        }
      }
      (void)::chdir((root_ / "usr/sbin").c_str());
      std::string bin = server_, f = "-f";
      char* argv[] = {bin.data(), f.data(), nullptr};
      ::execv(bin.c_str(), argv);
      ::_exit(127);
    }
    bool ended = false;
    korvane_test::WaitUntil([&] {
      ended = ::waitpid(pid_, nullptr, WNOHANG) == pid_;
      return ended || Log().find("udp: started, listening on") != std::string::npos;
    });
    if (ended) pid_ = -1;
    std::vector<std::string> lines;
    for (std::istringstream in(Log()); std::getline(in, lines.emplace_back());) {
      if (lines.back().size() > 27) lines.back().erase(0, 27);
    }
    uiPort_ = korvane_test::ListenPort(lines, "web ui");
    dataPort_ = korvane_test::ListenPort(lines, "agent data api");
    udpPort_ = korvane_test::ListenPort(lines, "udp");
    if (!ended && uiPort_ > 0 && dataPort_ > 0 && udpPort_ > 0) return true;
    std::cerr << "korvane-server did not start; log:\n" << Log() << "\n";
    return false;
  }

  // SIGTERM and wait (at most limit: a running alerter run ends first); true
  // on a clean exit.
  bool Stop(std::chrono::seconds limit = std::chrono::seconds(60)) {
    ::kill(pid_, SIGTERM);
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return WIFEXITED(status);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

  std::string Log() const { return tree_.Read("var/log/korvane/korvane-server.log"); }
  std::size_t LogBytes() const {
    std::error_code ec;
    const auto n = fs::file_size(tree_.File("var/log/korvane/korvane-server.log"), ec);
    return ec ? 0 : static_cast<std::size_t>(n);
  }
  long RssKiB() const { return StatusKiB(pid_, "VmRSS"); }
  long PeakRssKiB() const { return StatusKiB(pid_, "VmHWM"); }
  long Threads() const { return StatusKiB(pid_, "Threads"); }
  int UiPort() const { return uiPort_; }
  int DataPort() const { return dataPort_; }
  int UdpPort() const { return udpPort_; }
  pid_t Pid() const { return pid_; }
  const fs::path& Root() const { return root_; }
  fs::path DbDir() const { return root_ / "var/lib/korvane/db"; }

 private:
  const std::string server_;
  korvane_test::TempTree tree_;
  const fs::path root_{tree_.Path()};
  pid_t pid_ = -1;
  struct {
    uid_t uid = 0;
    gid_t gid = 0;
    rlim_t tasks = 0;  // 0: run as this process
  } runAs_;
  int uiPort_ = 0;
  int dataPort_ = 0;
  int udpPort_ = 0;
};

}  // namespace bench
