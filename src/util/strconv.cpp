/*
 * Parses unsigned, signed and floating-point numbers from text under strict syntax rules, and
 * turns doubles back into their shortest decimal text. The two helpers build every error message
 * by quoting the input, so the syntax and range errors differ only in their suffix. The integer
 * parsers accumulate digit by digit with an overflow test before each step. ParseDouble screens
 * the text before handing it to strtod. FormatFloat takes the shortest scientific form from
 * to_chars and lays its digits out again.
 */
#include "util/strconv.h"

#include <cctype>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <string>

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
    // v * 10 + d fits only when v <= (max - d) / 10. The loop goes on after an overflow so that a
    // later non-digit still gives the syntax error: "18446744073709551616" gives the range error,
    // but "18446744073709551616x" gives the syntax one.
    if (v > (std::numeric_limits<std::uint64_t>::max() - d) / 10) overflow = true;
    v = v * 10 + d;
  }
  if (overflow) return rangeError(text);
  *out = v;
  return {};
}

Error ParseInt(std::string_view text, std::int64_t* out, int base) {
  std::string_view digits = text;
  bool neg = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    neg = digits[0] == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return syntaxError(text);
  // Accumulated up to the first digit that passes 2^64; the rest is only checked.
  std::uint64_t u = 0;
  bool overflow = false;
  for (char c : digits) {
    unsigned d;
    if (c >= '0' && c <= '9') d = static_cast<unsigned>(c - '0');
    else if (base == 16 && c >= 'a' && c <= 'f') d = static_cast<unsigned>(c - 'a' + 10);
    else if (base == 16 && c >= 'A' && c <= 'F') d = static_cast<unsigned>(c - 'A' + 10);
    else return syntaxError(text);
    const auto b = static_cast<std::uint64_t>(base);
    // Once set, overflow freezes u, so only the syntax of the remaining digits is still checked.
    if (overflow || u > (std::numeric_limits<std::uint64_t>::max() - d) / b) {
      overflow = true;
    } else {
      u = u * b + d;
    }
  }
  // The negative side reaches one further: "-9223372036854775808" gives u = 2^63, which passes
  // here and becomes INT64_MIN below through unsigned negation.
  const std::uint64_t limit = neg ? std::uint64_t{1} << 63 : (std::uint64_t{1} << 63) - 1;
  if (overflow || u > limit) {
    *out = neg ? std::numeric_limits<std::int64_t>::min() : std::numeric_limits<std::int64_t>::max();
    return rangeError(text);
  }
  *out = neg ? static_cast<std::int64_t>(0 - u) : static_cast<std::int64_t>(u);
  return {};
}

Error ParseDouble(std::string_view text, double* out) {
  // strtod would skip leading blanks, so they are refused here; a trailing blank is caught by the
  // end check below.
  if (text.empty() || std::isspace(static_cast<unsigned char>(text.front()))) return syntaxError(text);
  // strtod also takes hexadecimal floats and leading blanks; accept the
  // decimal forms only, plus the words inf, infinity and nan.
  for (char c : text) {
    if (c == 'x' || c == 'X') return syntaxError(text);
  }
  // The copy supplies the terminating null that strtod needs and a string_view does not guarantee.
  std::string copy(text);
  errno = 0;
  char* end = nullptr;
  double v = std::strtod(copy.c_str(), &end);
  // Text that strtod reads only in part, or not at all, is a syntax error.
  if (end != copy.c_str() + copy.size()) return syntaxError(text);
  // Only overflow to infinity is a range error. An underflowing value such as "1e-400" also sets
  // ERANGE but is accepted with whatever strtod returns.
  if (errno == ERANGE && std::isinf(v)) {
    *out = v;
    return rangeError(text);
  }
  *out = v;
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
  // Negative zero keeps its sign here: "-0e+00" ends as "-0".
  if (sci.front() == '-') {
    out += '-';
    sci.remove_prefix(1);
  }
  const std::size_t e = sci.find('e');
  std::string digits(1, sci[0]);
  // A single digit has no fraction part ("5e+00", e == 1); otherwise the fraction sits between the
  // point at index 1 and the 'e'.
  if (e > 1) digits.append(sci.substr(2, e - 2));
  const int exp = std::atoi(std::string(sci.substr(e + 1)).c_str());
  const double a = std::fabs(d);
  // Zero stays out of the exponent form because a is 0. The exponent is rewritten without the
  // leading zero that to_chars writes, so "1e-07" becomes "1e-7".
  if (notation == FloatNotation::kJson && a != 0 && (a < 1e-6 || a >= 1e21)) {
    out += digits[0];
    if (digits.size() > 1) out += "." + digits.substr(1);
    out += exp < 0 ? "e-" : "e+";
    out += std::to_string(std::abs(exp));
    return out;
  }
  const int n = static_cast<int>(digits.size());
  // Worked cases with digits "25" (n = 2): exp 3 pads to "2500", exp 0 puts the point after one
  // digit as "2.5", and exp -3 (last branch) writes "0.00" and then the digits, giving "0.0025".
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
