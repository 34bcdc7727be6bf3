#include "util/strconv.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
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

std::string FormatFloat(double d, FloatNotation notation) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d > 0 ? "+Inf" : "-Inf";
  // The shortest scientific form holds the digits: "-1.2345678901234568e+20".
  char buf[64];
  const std::to_chars_result r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(r.ptr - buf));
  std::string out;
  if (sci.front() == '-') {
    out += '-';
    sci.remove_prefix(1);
  }
  const std::size_t e = sci.find('e');
  std::string digits(1, sci[0]);
  if (e > 1) digits.append(sci.substr(2, e - 2));
  const int exp = std::atoi(std::string(sci.substr(e + 1)).c_str());
  const double a = std::fabs(d);
  if (notation == FloatNotation::kJson && a != 0 && (a < 1e-6 || a >= 1e21)) {
    out += digits[0];
    if (digits.size() > 1) out += "." + digits.substr(1);
    out += exp < 0 ? "e-" : "e+";
    out += std::to_string(std::abs(exp));
    return out;
  }
  const int n = static_cast<int>(digits.size());
  if (exp >= n - 1) {
    out += digits;
    out.append(static_cast<std::size_t>(exp - (n - 1)), '0');
  } else if (exp >= 0) {
    out += digits.substr(0, static_cast<std::size_t>(exp) + 1) + "." + digits.substr(static_cast<std::size_t>(exp) + 1);
  } else {
    out += "0.";
    out.append(static_cast<std::size_t>(-exp - 1), '0');
    out += digits;
  }
  return out;
}

}  // namespace util
