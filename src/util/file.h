// Reading a whole file into memory: the one file reader of the programs (the
// agent's /proc and /etc texts, templates, the profiling pages). Any thread.
#pragma once

#include <string>

#include "util/error.h"

namespace util {

// Reads the whole file at path into *out (cleared first). Errors read
// "open <path>: <reason>" or "read <path>: <reason>".
Error ReadFile(const std::string& path, std::string* out);

}  // namespace util
