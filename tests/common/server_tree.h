// ServerTree: a GoogleTest fixture that runs the real korvane-server of this
// build in a temporary install tree (fixture static files, the e-mail
// templates of the source tree), for the black-box tests of the server's
// start and stop, the web layer and the intake.
//
// The server listens on 127.0.0.1 at ports of the kernel's choice (port 0 in
// server.cfg) and start() reads the ports it got from its log lines into
// uiPort_, dataPort_ and udpPort_; a test that wants given ports (one it
// holds itself, to see a busy port refused) writes them with writeConfigOn.
//
// A server the test stopped with stop(), or that is still running when the
// test ends, must end normally, with exit status 0, after SIGTERM: anything
// else (a crash, a sanitizer's abort, a non-zero status) fails the test with
// the tail of its output and log. One test thread uses the fixture.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "listen_lines.h"
#include "mongoc_counters.h"
#include "net.h"
#include "temp_tree.h"
#include "wait.h"

#include <chrono>
#include <filesystem>
#include <functional>
#include <fstream>
#include <optional>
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
    fs::copy(fs::path(KORVANE_SOURCE_DIR) / "share/korvane/templates-email",
             root_ / "usr/share/korvane/templates-email", fs::copy_options::recursive);
  }
  void TearDown() override {
    if (pid_ > 0) stop();
  }

  void writeFile(const std::string& rel, const std::string& content) {
    fs::create_directories((root_ / rel).parent_path());
    std::ofstream(root_ / rel, std::ios::binary) << content;
  }

  // server.cfg listening on ports of the kernel's choice, with extra lines.
  void writeConfig(const std::string& extra = "") { writeConfigOn(0, 0, 0, extra); }

  // server.cfg with these listen ports (0: the kernel's choice) and extra lines.
  void writeConfigOn(int ui, int data, int udp, const std::string& extra = "") {
    // Cloud discovery's EC2 queries go to a closed loopback port unless the test sets its own endpoint.
    if (extra.find("aws.ec2.endpoint") == std::string::npos && !ec2Closed_.Ok()) {
      ec2Closed_ = LoopbackSocket::ClosedTcp();
    }
    const std::string ec2 = extra.find("aws.ec2.endpoint") == std::string::npos
                                ? "aws.ec2.endpoint = http://" + ec2Closed_.Address() + "/\n"
                                : "";
    writeFile("etc/korvane/server.cfg", "listen.web-ui = 127.0.0.1:" + std::to_string(ui) +
                                            "\nlisten.agent-data = 127.0.0.1:" + std::to_string(data) +
                                            "\nlisten.agent-metrics = 127.0.0.1:" + std::to_string(udp) + "\n" +
                                            ec2 + extra);
  }

  // Starts korvane-server -f, waits until both web servers and the intake
  // listen (the server may start slowly on a loaded machine, but a server
  // that ended is seen at once) and reads their ports from the log.
  void start() {
    const std::size_t from = log().size();
    launch({"-f"});
    std::optional<int> ended;
    ASSERT_TRUE(WaitUntil([&] {
      ended = exitStatus();
      return ended || log().find("udp: started, listening on", from) != std::string::npos;
    })) << "not started in " << kPatience.count() << " s\n" << outputTail();
    ASSERT_FALSE(ended) << "ended while starting, status " << *ended << "\n" << outputTail();
    readPorts(from);
  }

  // Reads the ports the server logged that it listens on (the last listen
  // lines from log offset from on) into the port members.
  void readPorts(std::size_t from = 0) {
    const std::vector<std::string> lines = logLines(from);
    uiPort_ = ListenPort(lines, "web ui");
    dataPort_ = ListenPort(lines, "agent data api");
    udpPort_ = ListenPort(lines, "udp");
    ASSERT_TRUE(uiPort_ > 0 && dataPort_ > 0 && udpPort_ > 0) << "no listen lines in the log\n" << log();
  }

  // Starts korvane-server (program_) with args from usr/sbin, its standard
  // output and error going to stdout.txt; does not wait for anything.
  void launch(std::vector<std::string> args) {
    pid_ = ::fork();
    if (pid_ == 0) {
      if (inChild_) inChild_();
      RemoveMongocCounters(::getpid());
      (void)::chdir((root_ / "usr/sbin").c_str());
      int out = ::open((root_ / "stdout.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      ::dup2(out, 1);
      ::dup2(out, 2);
      std::string bin = program_;
      std::vector<char*> argv{bin.data()};
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::execv(bin.c_str(), argv.data());
      ::_exit(127);
    }
  }

  // The exit status of a process that has ended (128 + the signal that ended
  // it), without reaping it; nullopt while it runs.
  std::optional<int> exitStatus() const {
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) != 0 || info.si_pid != pid_) {
      return std::nullopt;
    }
    return info.si_code == CLD_EXITED ? info.si_status : 128 + info.si_status;
  }

  // Waits for the process to end; its exit status, or 128 + the signal that ended it.
  int wait() {
    const int status = ReapAndRemoveMongocCounters(pid_);
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

  // Sends SIGTERM, waits for the end and returns the seconds it took. A
  // server that does not end within kPatience is killed, fails the test and
  // counts as 99 seconds; one that ends abnormally or with a status other
  // than 0 fails the test. Both failures carry the tail of its output.
  double stop() {
    const auto t0 = std::chrono::steady_clock::now();
    ::kill(pid_, SIGTERM);
    std::optional<int> status;
    if (!WaitUntil([&] { return (status = exitStatus()).has_value(); })) {
      ::kill(pid_, SIGKILL);
      wait();
      ADD_FAILURE() << "korvane-server still running " << kPatience.count() << " s after SIGTERM\n" << outputTail();
      return 99;
    }
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    wait();
    EXPECT_EQ(*status, 0) << "korvane-server ended " << (*status > 128 ? "by a signal" : "with an error")
                          << " after SIGTERM\n" << outputTail();
    return took;
  }

  // The last lines of the server's terminal output and of its log.
  std::string outputTail() const {
    auto tail = [](const std::string& text, std::size_t lines) {
      std::size_t at = text.size();
      for (std::size_t n = 0; n <= lines; ++n) {
        if (at == 0) return text;
        at = text.rfind('\n', at - 1);
        if (at == std::string::npos) return text;
      }
      return text.substr(at + 1);
    };
    return "--- standard output and error (last lines):\n" + tail(readFile("stdout.txt"), 60) +
           "--- korvane-server.log (last lines):\n" + tail(log(), 40);
  }

  std::string readFile(const std::string& rel) const {
    std::ifstream in(root_ / rel);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  std::string log() const { return readFile("var/log/korvane/korvane-server.log"); }

  // The log's lines without their time prefix (from byte offset from on).
  std::vector<std::string> logLines(std::size_t from = 0) const {
    std::vector<std::string> out;
    const std::string text = log();
    std::istringstream in(text.substr(std::min(from, text.size())));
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

  bool waitForLog(const std::string& text, std::chrono::milliseconds limit = kPatience) const {
    return WaitUntil([&] { return log().find(text) != std::string::npos; }, limit);
  }

  void sendUdp(const std::string& data) const { SendDatagram(udpPort_, data); }

  std::string program_ = std::string(KORVANE_BUILD_DIR) + "/src/server/korvane-server";
  TempTree tree_{"korvane-web"};
  const fs::path root_{tree_.Path()};
  pid_t pid_ = -1;
  // The ports the server listens on, once start() (or readPorts) read them.
  int uiPort_ = 0, dataPort_ = 0, udpPort_ = 0;
  LoopbackSocket ec2Closed_;  // held closed: cloud discovery's default endpoint
  // Runs in the child before it starts korvane-server (e.g. to drop privileges).
  std::function<void()> inChild_;
};

}  // namespace korvane_test
