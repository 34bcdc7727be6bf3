// Runs the real korvane-agent (or korvane-server) binary of this build in a given working
// directory, collecting its standard output and error and its exit status.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace agent_test {

class AgentProcess {
 public:
  // program: a path under the build directory ("src/agent/korvane-agent").
  AgentProcess(const std::string& cwd, const std::vector<std::string>& args,
               const std::string& program = "src/agent/korvane-agent");
  ~AgentProcess();  // kills the agent if it still runs

  void Signal(int sig);
  // The exit status (128 + signal when killed), or nullopt when still running.
  std::optional<int> Wait(std::chrono::milliseconds limit);
  const std::string& Stdout() const { return stdout_; }
  const std::string& Stderr() const { return stderr_; }

 private:
  void drain();

  pid_t pid_ = -1;
  int out_fd_ = -1, err_fd_ = -1;
  bool exited_ = false;
  int status_ = -1;
  std::string stdout_, stderr_;
};

}  // namespace agent_test
