#include "agent/text.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "util/log.h"

namespace agent {
namespace {

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

util::Error syntaxError(std::string_view text) { return util::Error::Format("parsing \"{}\": invalid syntax", text); }
util::Error rangeError(std::string_view text) { return util::Error::Format("parsing \"{}\": value out of range", text); }

// Digits of the given base after an optional sign, accumulated with overflow detection.
util::Error parseSigned(std::string_view text, int base, std::int64_t* out) {
  std::string_view digits = text;
  bool negative = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return syntaxError(text);
  unsigned __int128 value = 0;
  bool overflow = false;
  for (char c : digits) {
    int d;
    if (c >= '0' && c <= '9') d = c - '0';
    else if (base == 16 && c >= 'a' && c <= 'f') d = c - 'a' + 10;
    else if (base == 16 && c >= 'A' && c <= 'F') d = c - 'A' + 10;
    else return syntaxError(text);
    if (!overflow) {
      value = value * base + d;
      if (value > (static_cast<unsigned __int128>(1) << 64)) overflow = true;
    }
  }
  const unsigned __int128 limit = negative ? (static_cast<unsigned __int128>(1) << 63)
                                           : (static_cast<unsigned __int128>(1) << 63) - 1;
  if (overflow || value > limit) {
    *out = negative ? std::numeric_limits<std::int64_t>::min() : std::numeric_limits<std::int64_t>::max();
    return rangeError(text);
  }
  *out = negative ? static_cast<std::int64_t>(-static_cast<__int128>(value)) : static_cast<std::int64_t>(value);
  return {};
}

}  // namespace

util::Error ReadWholeFile(const std::string& path, std::string* out) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return util::PathError("open", path, errno);
  out->clear();
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return util::PathError("read", path, err);
    }
    if (n == 0) break;
    out->append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return {};
}

std::vector<std::string_view> SplitLines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    std::size_t nl = text.find('\n');
    std::size_t length = nl == std::string_view::npos ? text.size() : nl + 1;
    if (length > kMaxScanLine) break;  // too long: the scan ends here
    std::string_view line = text.substr(0, nl == std::string_view::npos ? text.size() : nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    text.remove_prefix(length);
  }
  return lines;
}

bool ReadFileLogged(const std::string& path, std::string* out) {
  if (auto err = ReadWholeFile(path, out)) {
    util::Logf("error reading file [{}]: {}", path, err);
    return false;
  }
  return true;
}

std::vector<std::string_view> Fields(std::string_view line) {
  std::vector<std::string_view> fields;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && isSpace(line[i])) ++i;
    std::size_t start = i;
    while (i < line.size() && !isSpace(line[i])) ++i;
    if (i > start) fields.push_back(line.substr(start, i - start));
  }
  return fields;
}

std::string_view Trim(std::string_view text) {
  while (!text.empty() && isSpace(text.front())) text.remove_prefix(1);
  while (!text.empty() && isSpace(text.back())) text.remove_suffix(1);
  return text;
}

util::Error ParseInt64(std::string_view text, std::int64_t* out) { return parseSigned(text, 10, out); }
util::Error ParseHex64(std::string_view text, std::int64_t* out) { return parseSigned(text, 16, out); }

util::Error ParseDouble(std::string_view text, double* out) {
  if (text.empty() || isSpace(text.front())) return syntaxError(text);
  // strtod also takes hexadecimal floats and leading blanks; accept the
  // decimal forms only, plus the words inf, infinity and nan.
  for (char c : text) {
    if (c == 'x' || c == 'X') return syntaxError(text);
  }
  std::string copy(text);
  errno = 0;
  char* end = nullptr;
  double v = std::strtod(copy.c_str(), &end);
  if (end != copy.c_str() + copy.size()) return syntaxError(text);
  if (errno == ERANGE && std::isinf(v)) {
    *out = v;
    return rangeError(text);
  }
  *out = v;
  return {};
}

std::int64_t LenientInt64(std::string_view text) {
  std::int64_t v = 0;
  if (auto err = ParseInt64(text, &v)) {
    if (v == std::numeric_limits<std::int64_t>::min() || v == std::numeric_limits<std::int64_t>::max()) return v;
    return 0;
  }
  return v;
}

bool IsNumeric(std::string_view name) {
  for (char c : name) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

}  // namespace agent
