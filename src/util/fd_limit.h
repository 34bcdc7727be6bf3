// The process's limits on open file descriptors and on tasks. korvane-server
// raises its soft open-files limit to the hard one at start, since every
// connection and every series file takes a descriptor, and reads the task
// limit, since every connection takes a thread. Called by the main thread at
// start.
#pragma once

#include <cstdint>
#include <string>

#include "util/error.h"

namespace util {

// Raises the soft limit on open files to the hard limit (or, when the hard
// limit is unlimited, to the most the kernel allows a process) and returns
// the soft limit in force afterwards in *soft, also when raising failed.
Error RaiseOpenFilesLimit(std::uint64_t* soft);

// The most tasks (threads, over every process they count for) this process
// may run: the soft RLIMIT_NPROC where it is enforced (not for root nor with
// CAP_SYS_RESOURCE or CAP_SYS_ADMIN) and the pids.max of its cgroup and the
// cgroups above it, the lowest of them; 0 when none is set.
std::uint64_t TaskLimit();

// The lowest pids.max on the path of this process's cgroup, given the text
// of /proc/self/cgroup and the root the cgroup file systems are mounted at
// (cgroup v2: "0::PATH" under root; v1: the pids controller's line under
// root/pids); 0 when none is set ("max" or no file).
std::uint64_t CgroupPidsMax(const std::string& procSelfCgroup, const std::string& cgroupRoot);

}  // namespace util
