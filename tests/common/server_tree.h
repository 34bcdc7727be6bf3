// Runs the real korvane-server in a temporary install tree (loopback ports,
// fixture static files) for the black-box tests of the server's start and
// stop and of the web layer.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "mongoc_counters.h"
#include "ports.h"
#include "temp_tree.h"

#include <chrono>
#include <filesystem>
#include <functional>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace korvane_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class ServerTree : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* d : {"usr/sbin", "etc/korvane", "usr/share/korvane/templates", "usr/share/korvane/www/js",
                          "usr/share/korvane/www/css", "usr/share/korvane/www/fonts", "usr/share/korvane/www/assets",
                          "var/lib/korvane/db"}) {
      fs::create_directories(root_ / d);
    }
    // The e-mail templates of the source tree: without them the server does not start.
    fs::copy((fs::path(KORVANE_TEST_DATA) / "../../../share/korvane/templates-email").lexically_normal(),
             root_ / "usr/share/korvane/templates-email", fs::copy_options::recursive);
    uiPort_ = FreePort(SOCK_STREAM);
    dataPort_ = FreePort(SOCK_STREAM);
    udpPort_ = FreePort(SOCK_DGRAM);
  }
  void TearDown() override {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ReapAndRemoveMongocCounters(pid_);
    }
  }

  void writeFile(const std::string& rel, const std::string& content) {
    fs::create_directories((root_ / rel).parent_path());
    std::ofstream(root_ / rel, std::ios::binary) << content;
  }

  void writeConfig(const std::string& extra = "") {
    configExtra_ = extra;
    // Cloud discovery's EC2 queries go to a closed loopback port unless the test sets its own endpoint.
    const std::string ec2 =
        extra.find("aws.ec2.endpoint") == std::string::npos ? "aws.ec2.endpoint = http://127.0.0.1:1/\n" : "";
    writeFile("etc/korvane/server.cfg", "listen.web-ui = 127.0.0.1:" + std::to_string(uiPort_) +
                                            "\nlisten.agent-data = 127.0.0.1:" + std::to_string(dataPort_) +
                                            "\nlisten.agent-metrics = 127.0.0.1:" + std::to_string(udpPort_) +
                                            "\n" + ec2 + extra);
  }

  // Starts korvane-server -f and waits until both servers and the intake
  // listen: generously, as a loaded machine may start it slowly, but no
  // longer once it has ended. The ports are free when picked, yet any
  // process may take one before the server binds it (outgoing connections
  // share the range): a server that ended for that is started again on
  // other ports, with a fresh log.
  void start() {
    for (int attempt = 1;; ++attempt) {
      launch({"-f"});
      const auto end = std::chrono::steady_clock::now() + 60s;
      bool ended = false;
      while (log().find("udp: started, listening on") == std::string::npos) {
        siginfo_t info{};
        if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid_) {
          ended = true;
          break;
        }
        ASSERT_LT(std::chrono::steady_clock::now(), end) << "not started in 60 s\n" << log() << readFile("stdout.txt");
        std::this_thread::sleep_for(10ms);
      }
      if (!ended) return;
      const std::string why = log() + readFile("stdout.txt");
      wait();
      ASSERT_TRUE(attempt < 5 && why.find("address already in use") != std::string::npos)
          << "ended while starting\n" << why;
      uiPort_ = FreePort(SOCK_STREAM);
      dataPort_ = FreePort(SOCK_STREAM);
      udpPort_ = FreePort(SOCK_DGRAM);
      writeConfig(configExtra_);
      fs::remove(root_ / "var/log/korvane/korvane-server.log");
    }
  }

  // Starts korvane-server with args from usr/sbin, its standard output and
  // error going to stdout.txt; does not wait for anything.
  void launch(std::vector<std::string> args) {
    pid_ = ::fork();
    if (pid_ == 0) {
      if (inChild_) inChild_();
      RemoveMongocCounters(::getpid());
      (void)::chdir((root_ / "usr/sbin").c_str());
      int out = ::open((root_ / "stdout.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      ::dup2(out, 1);
      ::dup2(out, 2);
      std::string bin = std::string(KORVANE_BUILD_DIR) + "/src/server/korvane-server";
      std::vector<char*> argv{bin.data()};
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::execv(bin.c_str(), argv.data());
      ::_exit(127);
    }
  }

  // Waits for the process to end; its exit status, or 128 + the signal that ended it.
  int wait() {
    const int status = ReapAndRemoveMongocCounters(pid_);
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

  // Sends SIGTERM and returns the seconds until the process ended; a process
  // still running after 20 seconds is killed and counts as 99 seconds.
  double stop() {
    auto t0 = std::chrono::steady_clock::now();
    ::kill(pid_, SIGTERM);
    for (;;) {
      siginfo_t info{};
      if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid_) {
        ReapAndRemoveMongocCounters(pid_);
        break;
      }
      if (std::chrono::steady_clock::now() - t0 > 20s) {
        ::kill(pid_, SIGKILL);
        ReapAndRemoveMongocCounters(pid_);
        pid_ = -1;
        return 99;
      }
      std::this_thread::sleep_for(5ms);
    }
    pid_ = -1;
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  }

  std::string readFile(const std::string& rel) const {
    std::ifstream in(root_ / rel);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  std::string log() const {
    std::ifstream in(root_ / "var/log/korvane/korvane-server.log");
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  std::vector<std::string> logLines() const {
    std::vector<std::string> out;
    std::istringstream in(log());
    std::string line;
    while (std::getline(in, line)) out.push_back(line.size() > 27 ? line.substr(27) : line);
    return out;
  }

  bool hasLine(const std::string& line) const {
    for (const auto& l : logLines()) {
      if (l == line) return true;
    }
    return false;
  }

  bool waitForLog(const std::string& text, std::chrono::milliseconds limit = 10s) const {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      if (log().find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

  void sendUdp(const std::string& data) {
    int s = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(udpPort_));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::sendto(s, data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::close(s);
  }

  TempTree tree_{"korvane-web"};
  const fs::path root_{tree_.Path()};
  pid_t pid_ = -1;
  int uiPort_ = 0, dataPort_ = 0, udpPort_ = 0;
  std::string configExtra_;  // the lines writeConfig added last
  // Runs in the child before it starts korvane-server (e.g. to drop privileges).
  std::function<void()> inChild_;
};

}  // namespace korvane_test
