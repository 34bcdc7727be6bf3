// Strict text-to-number conversions with readable error texts
// (`parsing "12x": invalid syntax`, `parsing "99999999999999999999": value out of range`).
// Pure functions, any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "util/error.h"

namespace util {

// Digits only, no sign, no blanks.
Error ParseUint(std::string_view text, std::uint64_t* out);
// An optional '+' or '-' followed by digits.
Error ParseInt(std::string_view text, std::int64_t* out);

}  // namespace util
