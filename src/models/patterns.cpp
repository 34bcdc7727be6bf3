#include "models/patterns.h"

#include <cstdint>

namespace models {
namespace {

// Length of the character at s[i]: a valid UTF-8 sequence, or one byte.
std::size_t charLen(std::string_view s, std::size_t i) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  std::size_t n;
  std::uint32_t v, min;
  if (c < 0x80) return 1;
  if ((c & 0xE0) == 0xC0) n = 2, v = c & 0x1F, min = 0x80;
  else if ((c & 0xF0) == 0xE0) n = 3, v = c & 0x0F, min = 0x800;
  else if ((c & 0xF8) == 0xF0) n = 4, v = c & 0x07, min = 0x10000;
  else return 1;
  if (i + n > s.size()) return 1;
  for (std::size_t k = 1; k < n; k++) {
    unsigned char b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return 1;
    v = (v << 6) | (b & 0x3F);
  }
  if (v < min || v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) return 1;
  return n;
}

// Every character outside the excluded ASCII set, 1 to max characters.
bool matchesExcluding(std::string_view s, std::string_view excluded, std::size_t max) {
  if (s.empty()) return false;
  std::size_t count = 0;
  for (std::size_t i = 0; i < s.size();) {
    if (excluded.find(s[i]) != std::string_view::npos) return false;
    i += charLen(s, i);
    if (++count > max) return false;
  }
  return true;
}

}  // namespace

std::size_t CountChars(std::string_view s) {
  std::size_t count = 0;
  for (std::size_t i = 0; i < s.size(); i += charLen(s, i)) count++;
  return count;
}

bool MatchesNamePattern(std::string_view s) {
  if (s.empty() || s.size() > 255) return false;
  for (char c : s) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '.' ||
              c == '-';
    if (!ok) return false;
  }
  return true;
}

bool MatchesMetricNamePattern(std::string_view s) { return matchesExcluding(s, "<> ", 128); }

bool MatchesGraphTitlePattern(std::string_view s) { return matchesExcluding(s, "<>", 64); }

}  // namespace models
