#include "util/fd_limit.h"

#include <sys/resource.h>

#include <cerrno>
#include <fstream>

namespace util {
namespace {

// /proc/sys/fs/nr_open: the most descriptors the kernel gives one process.
rlim_t kernelMaximum() {
  std::ifstream in("/proc/sys/fs/nr_open");
  std::uint64_t n = 0;
  if (in >> n && n > 0) return static_cast<rlim_t>(n);
  return 1 << 20;
}

}  // namespace

Error RaiseOpenFilesLimit(std::uint64_t* soft) {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return Error::New("getrlimit: " + ErrnoText(errno));
  *soft = lim.rlim_cur;
  const rlim_t want = lim.rlim_max == RLIM_INFINITY ? kernelMaximum() : lim.rlim_max;
  if (lim.rlim_cur != RLIM_INFINITY && lim.rlim_cur >= want) return {};
  lim.rlim_cur = want;
  if (::setrlimit(RLIMIT_NOFILE, &lim) != 0) return Error::New("setrlimit: " + ErrnoText(errno));
  *soft = lim.rlim_cur;
  return {};
}

}  // namespace util
