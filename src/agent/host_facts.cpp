/*
 * Gathers host facts from /proc, from release files, from a spawned lsb_release and from the C
 * library's interface lists. The Parse and OsFrom functions only shape text, and ReadCpuinfo and
 * DetectOs read the sources and feed them. DetectOs tries lsb_release, then /etc/redhat-release,
 * then /etc/issue. ListInterfaces joins if_nameindex with getifaddrs by interface name.
 */
#include "agent/host_facts.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <bit>
#include <cerrno>
#include <climits>

#include "agent/text.h"
#include "util/file.h"

extern char** environ;

namespace agent {
namespace {

int prefixLength(const sockaddr* mask) {
  if (!mask) return 0;
  int bits = 0;
  if (mask->sa_family == AF_INET) {
    auto* m = reinterpret_cast<const sockaddr_in*>(mask);
    bits = std::popcount(static_cast<std::uint32_t>(m->sin_addr.s_addr));
  } else if (mask->sa_family == AF_INET6) {
    auto* m = reinterpret_cast<const sockaddr_in6*>(mask);
    for (unsigned char b : m->sin6_addr.s6_addr) bits += std::popcount(static_cast<unsigned>(b));
  }
  return bits;
}

// Gives nullopt for any family other than IPv4 and IPv6; the buffer fits the longer IPv6 text.
std::optional<std::string> addressText(const sockaddr* a) {
  char buf[INET6_ADDRSTRLEN] = {0};
  if (a->sa_family == AF_INET) {
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(a)->sin_addr, buf, sizeof buf);
  } else if (a->sa_family == AF_INET6) {
    inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(a)->sin6_addr, buf, sizeof buf);
  } else {
    return std::nullopt;
  }
  return std::string(buf);
}

}  // namespace

// Each "model name" line counts one CPU, with or without a colon. The model kept is that of the
// last such line, trimmed after its first colon.
CpuFacts ParseCpuinfo(std::string_view text) {
  CpuFacts f;
  for (auto line : SplitLines(text)) {
    if (!line.starts_with("model name")) continue;
    ++f.count;
    if (auto colon = line.find(':'); colon != std::string_view::npos) f.model = std::string(Trim(line.substr(colon + 1)));
  }
  return f;
}

CpuFacts ReadCpuinfo() {
  std::string text;
  // ReadFile's result is set on failure, which leaves count 0 and an empty model.
  if (util::ReadFile("/proc/cpuinfo", &text)) return {};
  return ParseCpuinfo(text);
}

std::string OsFromLsbRelease(std::string_view out) {
  // The 13 bytes are "Description:" and the tab after it, so "Description:\tSomeOS 1" gives
  // "Linux, SomeOS 1". The min keeps a bare "Description:" in range; the text left is then empty
  // and so is the result.
  if (out.starts_with("Description:")) out.remove_prefix(std::min<std::size_t>(13, out.size()));
  out = Trim(out);
  return out.empty() ? std::string() : "Linux, " + std::string(out);
}

std::string OsFromRedhatRelease(std::string_view text) { return "Linux, " + std::string(Trim(text)); }

std::string OsFromIssue(std::string_view text) {
  auto nl = text.find('\n');
  if (nl == std::string_view::npos) return "Linux, " + std::string(text);
  return "Linux, " + std::string(Trim(text.substr(0, nl)));
}

std::optional<int> RunCommand(const std::vector<std::string>& argv, std::string* out) {
  int fds[2];
  // Close-on-exec keeps the read end out of the child. The write end becomes the child's stdout
  // through dup2, and the copy on fd 1 does not carry that flag.
  if (pipe2(fds, O_CLOEXEC) != 0) return std::nullopt;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t empty, all;
  sigemptyset(&empty);
  sigfillset(&all);
  // The agent blocks every signal and the child would inherit that mask, so the child starts with
  // no signal blocked and every signal at its default action.
  posix_spawnattr_setsigmask(&attr, &empty);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, args[0], &actions, &attr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  ::close(fds[1]);
  if (rc != 0) {
    ::close(fds[0]);
    return std::nullopt;
  }
  out->clear();
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out->append(buf, static_cast<std::size_t>(n));
  }
  ::close(fds[0]);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string DetectOs() {
  std::string out;
  auto status = RunCommand({"lsb_release", "-d"}, &out);
  // A zero exit wins even with an empty description, which then gives an empty OS without trying
  // the files.
  if (status && *status == 0) return OsFromLsbRelease(out);
  std::string text;
  if (!util::ReadFile("/etc/redhat-release", &text)) return OsFromRedhatRelease(text);
  if (!util::ReadFile("/etc/issue", &text)) return OsFromIssue(text);
  return {};
}

std::vector<InterfaceFacts> ListInterfaces() {
  std::vector<InterfaceFacts> result;
  struct if_nameindex* names = if_nameindex();
  if (!names) return result;
  ifaddrs* addrs = nullptr;
  if (getifaddrs(&addrs) != 0) addrs = nullptr;
  for (struct if_nameindex* n = names; n->if_index != 0 && n->if_name; ++n) {
    InterfaceFacts iface{n->if_name, {}};
    bool up = false, loopback = false;
    for (ifaddrs* a = addrs; a; a = a->ifa_next) {
      if (!a->ifa_name || iface.name != a->ifa_name) continue;
      // Flags are merged over every entry with this name, including entries that have no address.
      up = up || (a->ifa_flags & IFF_UP);
      loopback = loopback || (a->ifa_flags & IFF_LOOPBACK);
      if (!a->ifa_addr) continue;
      if (auto text = addressText(a->ifa_addr)) iface.addrs.push_back(*text + "/" + std::to_string(prefixLength(a->ifa_netmask)));
    }
    if (up && !loopback && !iface.addrs.empty()) result.push_back(std::move(iface));
  }
  if (addrs) freeifaddrs(addrs);
  if_freenameindex(names);
  return result;
}

}  // namespace agent
