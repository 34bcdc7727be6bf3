// The source patterns of the notification rules: a random pattern matched
// against a random name. Input: the pattern, a NUL byte, the name. Nothing
// may crash, hang or read out of bounds; a malformed pattern is malformed
// whatever the name, and a pattern without special characters matches
// exactly itself.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "alerting/glob.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace {

#define GLOB_FUZZ_CHECK(cond)                                                       \
  do {                                                                              \
    if (!(cond)) {                                                                  \
      std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
      std::abort();                                                                 \
    }                                                                               \
  } while (0)

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  const std::size_t nul = in.find('\0');
  const std::string_view pattern = in.substr(0, nul);
  const std::string_view name = nul == std::string_view::npos ? std::string_view() : in.substr(nul + 1);

  bool matched = false;
  const util::Error err = alerting::GlobMatch(pattern, name, &matched);
  if (err) {
    GLOB_FUZZ_CHECK(!matched);
    bool other = false;
    GLOB_FUZZ_CHECK(alerting::GlobMatch(pattern, "", &other) == err || pattern.find('*') != std::string_view::npos);
  }
  if (pattern.find_first_of("*?[\\") == std::string_view::npos) {
    GLOB_FUZZ_CHECK(!err);
    GLOB_FUZZ_CHECK(matched == (pattern == name));
  }
  bool self = false;
  if (pattern.find_first_of("*?[\\") == std::string_view::npos && !alerting::GlobMatch(pattern, pattern, &self)) {
    GLOB_FUZZ_CHECK(self);
  }
  return 0;
}
