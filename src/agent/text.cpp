/*
 * Small text helpers used when parsing files, plus logged file reading. The helpers return views
 * into the caller's text, so that text must stay alive while the views are used. Whitespace here
 * means the six ASCII space characters only.
 */
#include "agent/text.h"

#include <limits>

#include "util/file.h"
#include "util/log.h"
#include "util/strconv.h"

namespace agent {
namespace {

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

}  // namespace

std::vector<std::string_view> SplitLines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    std::size_t nl = text.find('\n');
    std::size_t length = nl == std::string_view::npos ? text.size() : nl + 1;
    // The length counts the line feed. The first line over kMaxScanLine drops it and all text
    // after it.
    if (length > kMaxScanLine) break;  // too long: the scan ends here
    std::string_view line = text.substr(0, nl == std::string_view::npos ? text.size() : nl);
    // This strips one trailing carriage return, so "a\r\nb" gives "a" and "b". An unterminated
    // last line is kept.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    text.remove_prefix(length);
  }
  return lines;
}

bool ReadFileLogged(const std::string& path, std::string* out) {
  if (auto err = util::ReadFile(path, out)) {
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

std::int64_t LenientInt64(std::string_view text) {
  std::int64_t v = 0;
  // On a parse error, a value left at either int64 bound is kept. Any other failure gives 0.
  if (auto err = util::ParseInt(text, &v)) {
    if (v == std::numeric_limits<std::int64_t>::min() || v == std::numeric_limits<std::int64_t>::max()) return v;
    return 0;
  }
  return v;
}

bool IsNumeric(std::string_view name) {
  // An empty name has no character to fail the check, so it returns true.
  for (char c : name) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

}  // namespace agent
