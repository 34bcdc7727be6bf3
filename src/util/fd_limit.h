// The process's limit on open file descriptors. korvane-server raises its soft
// limit to the hard one at start, since every connection and every series
// file takes a descriptor. Called by the main thread at start.
#pragma once

#include <cstdint>

#include "util/error.h"

namespace util {

// Raises the soft limit on open files to the hard limit (or, when the hard
// limit is unlimited, to the most the kernel allows a process) and returns
// the soft limit in force afterwards in *soft, also when raising failed.
Error RaiseOpenFilesLimit(std::uint64_t* soft);

}  // namespace util
