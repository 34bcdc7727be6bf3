/*
 * Spawns a binary from the build tree with its stdout and stderr redirected into pipes, then
 * collects their output while polling for exit. Wait and the destructor share exited_ and status_:
 * Wait reaps the child once via waitpid, and the destructor kills and reaps only a child not yet
 * seen to exit.
 */
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

#include "process.h"

extern char** environ;

namespace agent_test {

AgentProcess::AgentProcess(const std::string& cwd, const std::vector<std::string>& args,
                           const std::string& program) {
  int out[2], err[2];
  // O_CLOEXEC keeps the pipe ends out of the child except for the copies dup2 makes onto
  // descriptors 1 and 2, which do not inherit the flag.
  if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  // The child starts in cwd without changing the working directory of the test process.
  posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
  std::string binary = std::string(KORVANE_BUILD_DIR) + "/" + program;
  std::vector<char*> argv{binary.data()};
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  int rc = posix_spawn(&pid_, binary.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  ::close(err[1]);
  // Both write ends are closed even on failure, so the parent holds only read ends and sees end of
  // file once the child exits.
  if (rc != 0) throw std::runtime_error("spawn");
  out_fd_ = out[0];
  err_fd_ = err[0];
}

AgentProcess::~AgentProcess() {
  if (pid_ > 0 && !exited_) {
    ::kill(pid_, SIGKILL);
    Wait(std::chrono::seconds(5));
  }
  ::close(out_fd_);
  ::close(err_fd_);
}

void AgentProcess::Signal(int sig) { ::kill(pid_, sig); }

void AgentProcess::drain() {
  char buf[4096];
  for (auto [fd, text] : {std::pair{out_fd_, &stdout_}, std::pair{err_fd_, &stderr_}}) {
    for (;;) {
      pollfd p{fd, POLLIN, 0};
      // A zero-timeout poll keeps drain from blocking: it reads whatever is buffered in each pipe
      // and stops when nothing is ready or the writer has closed.
      if (::poll(&p, 1, 0) <= 0) break;
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n <= 0) break;
      text->append(buf, static_cast<std::size_t>(n));
    }
  }
}

std::optional<int> AgentProcess::Wait(std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    drain();
    int status = 0;
    pid_t r = waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      exited_ = true;
      drain();
      // A killed child gives 128 plus the signal number; SIGKILL (9) gives 137.
      status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      return status_;
    }
    // The deadline is checked only after a drain and a reap attempt, so Wait(0ms) still reports a
    // child that has already exited.
    if (std::chrono::steady_clock::now() > deadline) return std::nullopt;
    ::usleep(10000);
  }
}

}  // namespace agent_test
