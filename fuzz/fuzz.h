// Shared pieces of the fuzz targets: the libFuzzer entry point's declaration,
// a check that aborts with a message (so libFuzzer records the input), a
// quiet log, and a scratch file for parsers that read a path. Each target is
// single-threaded; none of this is shared between processes.
#pragma once

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <string_view>

#include "util/log.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace fuzz {

// Aborts with the failed condition: what libFuzzer reports as a crash.
#define FUZZ_CHECK(cond)                                                            \
  do {                                                                              \
    if (!(cond)) {                                                                  \
      std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
      std::abort();                                                                 \
    }                                                                               \
  } while (0)

inline std::string_view Text(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// Sends the product log to the null device once, so logged faults cost no
// terminal output.
inline void QuietLog() {
  static const bool done = [] {
    (void)util::log::OpenFile("/dev/null");
    return true;
  }();
  (void)done;
}

// Writes text to this process's scratch file and returns its path.
inline std::string ScratchFile(std::string_view text, const std::string& suffix = "") {
  const std::string path = "/tmp/korvane-fuzz-" + std::to_string(::getpid()) + suffix;
  std::ofstream(path, std::ios::binary | std::ios::trunc).write(text.data(), static_cast<std::streamsize>(text.size()));
  return path;
}

// Splits input at its first NUL byte: (before, after); after is empty when
// there is none.
inline std::pair<std::string_view, std::string_view> SplitAtNul(std::string_view in) {
  const std::size_t nul = in.find('\0');
  if (nul == std::string_view::npos) return {in, {}};
  return {in.substr(0, nul), in.substr(nul + 1)};
}

}  // namespace fuzz
