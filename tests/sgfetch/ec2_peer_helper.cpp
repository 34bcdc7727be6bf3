/*
 * Starts the Python EC2 peer and holds it for the object's lifetime. Start spawns python3 on the
 * script with pipes for stdin and stdout, writes one JSON set-up line listing the instances and
 * their tags, then waits for one JSON line back giving the port, access key, secret and an
 * instance id per name, which the accessors return. Start must succeed before those accessors mean
 * anything. The destructor closes both pipes, gives the child five seconds to exit, then kills and
 * reaps it.
 */
#include "ec2_peer.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <thread>

#include "util/json_value.h"

// Passed to posix_spawnp so the child inherits this process's environment, PATH included, which is
// where python3 is looked up.
extern char** environ;

namespace sgfetch_test {
namespace {

using namespace std::chrono_literals;

constexpr std::chrono::seconds kReadyPatience{240};

// Stores the reason and returns false, so each failure in Start is a single return statement.
bool fail(std::string* err, std::string what) {
  *err = std::move(what);
  return false;
}

}  // namespace

bool Ec2Peer::Start(const std::vector<Instance>& instances, std::string* err) {
  int in[2], out[2];
  // O_CLOEXEC keeps the parent's pipe ends out of the child; the dup2 actions below still give the
  // child its own stdin and stdout.
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return fail(err, "pipe failed");
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // The child reads its set-up from in[0] and answers on out[1]; its stderr goes to /dev/null.
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  const std::string script = std::string(KORVANE_TEST_DATA) + "/ec2_peer.py";
  std::vector<char*> argv = {const_cast<char*>("python3"), const_cast<char*>(script.c_str()),
                             const_cast<char*>("moto"), nullptr};
  const int rc = posix_spawnp(&pid_, "python3", &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  ::close(in[0]);
  ::close(out[1]);
  // With the child's ends closed, a read on stdout_ returns 0 once the child exits, which the
  // ready loop reports as moto ending early.
  stdin_ = in[1];
  stdout_ = out[0];
  if (rc != 0) {
    // Reset so the destructor does not wait on or kill a process that never started.
    pid_ = -1;
    return fail(err, "cannot start python3");
  }

  // The set-up sent is {"instances":[{"name":...,"tags":{key:value}}]}; a tag key given twice
  // keeps its last value.
  util::json::Value setup = util::json::Value::object();
  setup["instances"] = util::json::Value::array();
  for (const Instance& i : instances) {
    util::json::Value inst = util::json::Value::object();
    inst["name"] = i.name;
    inst["tags"] = util::json::Value::object();
    for (const auto& [k, v] : i.tags) inst["tags"][k] = v;
    setup["instances"].push_back(inst);
  }
  const std::string line = setup.dump() + "\n";
  // A short write counts as a failure; nothing is retried.
  if (::write(stdin_, line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
    return fail(err, "cannot write the set-up");
  }

  // moto's start (importing it, its server, the set-up requests) takes
  // seconds of processor time, minutes on a starved machine: the deadline
  // only bounds a failure.
  std::string reply;
  const auto end = std::chrono::steady_clock::now() + kReadyPatience;
  while (reply.find('\n') == std::string::npos) {
    // The remaining time is recomputed on every pass, so reads that bring partial lines do not
    // extend the deadline.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    pollfd p{stdout_, POLLIN, 0};
    const int ready = left.count() > 0 ? ::poll(&p, 1, static_cast<int>(left.count())) : 0;
    // An interrupted poll retries with the time then left.
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return fail(err, "moto did not get ready within " + std::to_string(kReadyPatience.count()) + " s");
    char buf[4096];
    const ssize_t n = ::read(stdout_, buf, sizeof buf);
    if (n <= 0) return fail(err, "moto ended before it was ready (is python3's moto installed?)");
    reply.append(buf, static_cast<std::size_t>(n));
  }
  // Only the first line is parsed, without throwing; anything after the line feed is ignored, and
  // malformed JSON gives a discarded value.
  auto parsed = util::json::Value::parse(reply.substr(0, reply.find('\n')), nullptr, false);
  if (parsed.is_discarded()) return fail(err, "bad ready line: " + reply);
  port_ = parsed["port"].get<int>();
  key_ = parsed["key"].get<std::string>();
  secret_ = parsed["secret"].get<std::string>();
  for (const auto& [name, id] : parsed["ids"].items()) ids_[name] = id.get<std::string>();
  return true;
}

Ec2Peer::~Ec2Peer() {
  if (stdin_ >= 0) ::close(stdin_);
  if (stdout_ >= 0) ::close(stdout_);
  if (pid_ <= 0) return;
  // Polls 100 times at 50 ms, about five seconds, for the child to exit on its own once its stdin
  // is closed.
  for (int i = 0; i < 100; ++i) {
    if (::waitpid(pid_, nullptr, WNOHANG) == pid_) return;
    std::this_thread::sleep_for(50ms);
  }
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
}

}  // namespace sgfetch_test
