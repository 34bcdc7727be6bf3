/*
 * Reads the process's open-files and task limits from getrlimit, /proc and the cgroup file
 * systems. TaskLimit combines the soft RLIMIT_NPROC, when capabilities do not lift it, with the
 * lowest pids.max that CgroupPidsMax finds. CgroupPidsMax parses each line of /proc/self/cgroup
 * and walks from the hierarchy's root down the cgroup's path, reading each pids.max on the way.
 * RaiseOpenFilesLimit lifts the soft descriptor limit to the hard one.
 */
#include "util/fd_limit.h"

#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace util {
namespace {

// /proc/sys/fs/nr_open: the most descriptors the kernel gives one process.
rlim_t kernelMaximum() {
  std::ifstream in("/proc/sys/fs/nr_open");
  std::uint64_t n = 0;
  if (in >> n && n > 0) return static_cast<rlim_t>(n);
  // Fallback when the kernel value cannot be read.
  return 1 << 20;
}

// The number in a pids.max file; 0 for "max", a missing or unreadable file.
std::uint64_t readPidsMax(const std::filesystem::path& file) {
  std::ifstream in(file);
  std::uint64_t n = 0;
  // "max" is not a number, so extraction fails and it counts as no limit.
  if (in >> n) return n;
  return 0;
}

// The lowest pids.max from dir up to root; 0 when none is set.
std::uint64_t lowestOnPath(const std::filesystem::path& root, const std::string& cgroup) {
  std::uint64_t lowest = 0;
  std::filesystem::path dir = root;
  auto take = [&] {
    const std::uint64_t n = readPidsMax(dir / "pids.max");
    if (n > 0 && (lowest == 0 || n < lowest)) lowest = n;
  };
  // The root's own file is read first; for cgroup "/a/b" the files read are root, root/a and
  // root/a/b, and the lowest nonzero one wins.
  take();
  for (const auto& part : std::filesystem::path(cgroup).relative_path()) {
    if (part.empty() || part == "." || part == "..") continue;
    dir /= part;
    take();
  }
  return lowest;
}

// Whether the effective capabilities hold CAP_SYS_ADMIN (21) or
// CAP_SYS_RESOURCE (24), either of which lifts RLIMIT_NPROC.
bool taskLimitLifted() {
  // Root is treated as exempt without reading the capabilities.
  if (::getuid() == 0) return true;
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("CapEff:", 0) != 0) continue;
    std::uint64_t caps = 0;
    // The text after "CapEff:" is the effective capability mask in hexadecimal.
    std::istringstream(line.substr(7)) >> std::hex >> caps;
    return (caps & ((std::uint64_t{1} << 21) | (std::uint64_t{1} << 24))) != 0;
  }
  return false;
}

}  // namespace

std::uint64_t CgroupPidsMax(const std::string& procSelfCgroup, const std::string& cgroupRoot) {
  std::uint64_t lowest = 0;
  std::istringstream in(procSelfCgroup);
  std::string line;
  while (std::getline(in, line)) {
    // hierarchy-ID:controllers:path
    const std::size_t a = line.find(':');
    // Lines with fewer than two colons are skipped.
    const std::size_t b = a == std::string::npos ? a : line.find(':', a + 1);
    if (b == std::string::npos) continue;
    const std::string id = line.substr(0, a), controllers = line.substr(a + 1, b - a - 1), path = line.substr(b + 1);
    std::filesystem::path root;
    // The v2 line has hierarchy 0 and no controllers; v1 lines count only when "pids" is one of
    // their comma-separated controllers.
    if (id == "0" && controllers.empty()) {
      root = cgroupRoot;
    } else {
      bool pids = false;
      std::istringstream list(controllers);
      for (std::string c; std::getline(list, c, ',');) pids = pids || c == "pids";
      if (!pids) continue;
      root = std::filesystem::path(cgroupRoot) / "pids";
    }
    const std::uint64_t n = lowestOnPath(root, path);
    // The lowest limit over all matching lines is kept, with 0 meaning none.
    if (n > 0 && (lowest == 0 || n < lowest)) lowest = n;
  }
  return lowest;
}

std::uint64_t TaskLimit() {
  std::uint64_t limit = 0;
  rlimit lim{};
  // An unlimited soft limit, or one the process is exempt from, leaves only the cgroup limit.
  if (::getrlimit(RLIMIT_NPROC, &lim) == 0 && lim.rlim_cur != RLIM_INFINITY && !taskLimitLifted()) {
    limit = lim.rlim_cur;
  }
  std::ifstream in("/proc/self/cgroup");
  std::stringstream text;
  text << in.rdbuf();
  const std::uint64_t pids = CgroupPidsMax(text.str(), "/sys/fs/cgroup");
  if (pids > 0 && (limit == 0 || pids < limit)) limit = pids;
  return limit;
}

Error RaiseOpenFilesLimit(std::uint64_t* soft) {
  rlimit lim{};
  // *soft is set before raising, so the caller gets the old soft limit when setrlimit fails.
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return Error::New("getrlimit: " + ErrnoText(errno));
  *soft = lim.rlim_cur;
  const rlim_t want = lim.rlim_max == RLIM_INFINITY ? kernelMaximum() : lim.rlim_max;
  // No change when the soft limit is unlimited or already at the target: soft 1024 with hard
  // 524288 becomes 524288, while soft 524288 stays.
  if (lim.rlim_cur != RLIM_INFINITY && lim.rlim_cur >= want) return {};
  lim.rlim_cur = want;
  if (::setrlimit(RLIMIT_NOFILE, &lim) != 0) return Error::New("setrlimit: " + ErrnoText(errno));
  *soft = lim.rlim_cur;
  return {};
}

}  // namespace util
