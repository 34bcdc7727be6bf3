// Strict text-to-number conversions with readable error texts
// (`parsing "12x": invalid syntax`, `parsing "99999999999999999999": value out of range`),
// and the one number-to-text conversion of doubles. Pure functions, any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "util/error.h"

namespace util {

// Digits only, no sign, no blanks.
Error ParseUint(std::string_view text, std::uint64_t* out);
// An optional '+' or '-' followed by digits of base 10, or of base 16 (either
// case, no "0x" prefix). A value beyond the signed 64-bit range gives the range
// error and leaves the nearest limit in *out (lenient readers of kernel
// counters take it); any other error leaves *out as it was.
Error ParseInt(std::string_view text, std::int64_t* out, int base = 10);

// A 64-bit floating-point number: decimals with an optional exponent, or the
// words "inf", "infinity" and "nan" (no hexadecimal forms, no blanks). A
// value beyond the double range gives the range error with the infinity in *out.
Error ParseDouble(std::string_view text, double* out);

enum class FloatNotation {
  kJson,   // plain decimals, an exponent below 1e-6 and from 1e21 on: "1e+21", "1e-7"
  kPlain,  // plain decimals always: "1000000000000000000000", "0.0000001"
};

// The shortest decimal text that reads back to the same double: "2.5", "100",
// "123456789012345680000" (the digits beyond the seventeenth are zeros, not
// the full binary expansion), "-0" for negative zero. NaN and the infinities
// give "NaN", "+Inf" and "-Inf".
std::string FormatFloat(double d, FloatNotation notation);

}  // namespace util
