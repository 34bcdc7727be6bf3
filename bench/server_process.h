// A real korvane-server for the end-to-end benchmarks: a temporary install
// tree (templates and static files copied from share/korvane, every listener
// on 127.0.0.1 with a free port), started with -f, its log, its resident and
// peak memory, stopped with SIGTERM. Used by one benchmark thread.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>

namespace bench {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

inline int FreePort(int type) {
  int s = ::socket(AF_INET, type, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(s);
  return ntohs(a.sin_port);
}

inline std::string ReadFile(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A field of /proc/<pid>/status in KiB ("VmRSS", "VmHWM"); 0 when unknown.
inline long StatusKiB(pid_t pid, const std::string& field) {
  std::istringstream in(ReadFile("/proc/" + std::to_string(pid) + "/status"));
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field + ":", 0) == 0) return std::stol(line.substr(field.size() + 1));
  }
  return 0;
}

class ServerProcess {
 public:
  // extraConfig: more server.cfg lines; files: (path under the tree, content).
  ServerProcess(const std::string& server, const std::string& share, const std::string& extraConfig, bool keep)
      : server_(server), keep_(keep) {
    root_ = fs::temp_directory_path() / ("korvane-bench-" + std::to_string(::getpid()) + "-" + std::to_string(++counter_));
    fs::remove_all(root_);
    for (const char* d : {"usr/sbin", "usr/share", "etc/korvane", "var/lib/korvane/db", "var/log/korvane"}) {
      fs::create_directories(root_ / d);
    }
    fs::copy(share, root_ / "usr/share/korvane", fs::copy_options::recursive);
    uiPort_ = FreePort(SOCK_STREAM);
    dataPort_ = FreePort(SOCK_STREAM);
    std::ofstream(root_ / "etc/korvane/server.cfg")
        << "listen.web-ui = 127.0.0.1:" << uiPort_ << "\nlisten.agent-data = 127.0.0.1:" << dataPort_
        << "\nlisten.agent-metrics = 127.0.0.1:" << FreePort(SOCK_DGRAM)
        << "\naws.ec2.endpoint = http://127.0.0.1:1/\n"
        << extraConfig;
  }
  ~ServerProcess() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (!keep_) fs::remove_all(root_);
  }
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  void WriteFile(const std::string& rel, const std::string& content) {
    std::ofstream(root_ / rel, std::ios::binary) << content;
  }

  // Starts korvane-server -f and waits (at most 30 s) until it listens.
  bool Start() {
    pid_ = ::fork();
    if (pid_ == 0) {
      (void)::chdir((root_ / "usr/sbin").c_str());
      std::string bin = server_, f = "-f";
      char* argv[] = {bin.data(), f.data(), nullptr};
      ::execv(bin.c_str(), argv);
      ::_exit(127);
    }
    const auto end = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < end) {
      if (Log().find("udp: started, listening on") != std::string::npos) return true;
      if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
        pid_ = -1;
        break;
      }
      std::this_thread::sleep_for(20ms);
    }
    std::cerr << "korvane-server did not start; log:\n" << Log() << "\n";
    return false;
  }

  std::string Log() const { return ReadFile(root_ / "var/log/korvane/korvane-server.log"); }
  std::size_t LogBytes() const {
    std::error_code ec;
    const auto n = fs::file_size(root_ / "var/log/korvane/korvane-server.log", ec);
    return ec ? 0 : static_cast<std::size_t>(n);
  }
  long RssKiB() const { return StatusKiB(pid_, "VmRSS"); }
  long PeakRssKiB() const { return StatusKiB(pid_, "VmHWM"); }
  int UiPort() const { return uiPort_; }
  int DataPort() const { return dataPort_; }
  const fs::path& Root() const { return root_; }

 private:
  const std::string server_;
  const bool keep_;
  fs::path root_;
  pid_t pid_ = -1;
  int uiPort_ = 0;
  int dataPort_ = 0;
  static inline int counter_ = 0;
};

}  // namespace bench
