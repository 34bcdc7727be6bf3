#include "util/strconv.h"

#include <limits>

namespace util {
namespace {

Error syntaxError(std::string_view text) { return Error::New("parsing \"" + std::string(text) + "\": invalid syntax"); }
Error rangeError(std::string_view text) { return Error::New("parsing \"" + std::string(text) + "\": value out of range"); }

}  // namespace

Error ParseUint(std::string_view text, std::uint64_t* out) {
  if (text.empty()) return syntaxError(text);
  std::uint64_t v = 0;
  bool overflow = false;
  for (char c : text) {
    if (c < '0' || c > '9') return syntaxError(text);
    std::uint64_t d = static_cast<std::uint64_t>(c - '0');
    if (v > (std::numeric_limits<std::uint64_t>::max() - d) / 10) overflow = true;
    v = v * 10 + d;
  }
  if (overflow) return rangeError(text);
  *out = v;
  return {};
}

Error ParseInt(std::string_view text, std::int64_t* out) {
  std::string_view digits = text;
  bool neg = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    neg = digits[0] == '-';
    digits.remove_prefix(1);
  }
  std::uint64_t u = 0;
  if (Error e = ParseUint(digits, &u)) {
    return e.Message().find("range") != std::string::npos ? rangeError(text) : syntaxError(text);
  }
  const std::uint64_t limit = neg ? std::uint64_t{1} << 63 : (std::uint64_t{1} << 63) - 1;
  if (u > limit) return rangeError(text);
  *out = neg ? static_cast<std::int64_t>(0 - u) : static_cast<std::int64_t>(u);
  return {};
}

}  // namespace util
