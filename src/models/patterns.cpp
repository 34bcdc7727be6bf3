/*
 * Hand-written matchers for the name, metric name and graph title rules, counting characters by
 * UTF-8 decoding; GraphTitle rewrites a text to fit the graph title rule.
 */
#include "models/patterns.h"

#include "util/utf8.h"

namespace models {
namespace {

// Every character outside the excluded ASCII set, 1 to max characters.
bool matchesExcluding(std::string_view s, std::string_view excluded, std::size_t max) {
  if (s.empty()) return false;
  std::size_t count = 0;
  for (std::size_t i = 0; i < s.size();) {
    // Only each character's first byte is tested: the excluded set is ASCII, and every byte of a
    // multi-byte sequence is 0x80 or above.
    if (excluded.find(s[i]) != std::string_view::npos) return false;
    i += util::utf8::Decode(s, i).len;
    if (++count > max) return false;
  }
  return true;
}

}  // namespace

bool MatchesNamePattern(std::string_view s) {
  // Byte length is the character count here, since every allowed character is one ASCII byte.
  if (s.empty() || s.size() > 255) return false;
  for (char c : s) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '.' ||
              c == '-';
    if (!ok) return false;
  }
  return true;
}

std::string NamePatternProblem(std::string_view name) {
  if (MatchesNamePattern(name)) return "";
  if (name.empty()) return "a name is needed";
  return "the name \"" + std::string(name) +
         "\" does not follow the rule: 1 to 255 letters a-z and A-Z, digits, \"_\", \".\" and \"-\"";
}

bool MatchesMetricNamePattern(std::string_view s) { return matchesExcluding(s, "<> ", 128); }

bool MatchesGraphTitlePattern(std::string_view s) { return matchesExcluding(s, "<>", kGraphTitleMax); }

std::string GraphTitle(std::string_view text) {
  const bool tooLong = util::utf8::Count(text) > kGraphTitleMax;
  std::string out;
  out.reserve(text.size());
  std::size_t count = 0;
  for (std::size_t i = 0; i < text.size(); ++count) {
    // With kGraphTitleMax 64, a 70-character text keeps characters 0 to 62 and then the ellipsis,
    // 64 in all; a 64-character text is copied whole.
    if (tooLong && count == kGraphTitleMax - 1) {
      out += "\u2026";
      break;
    }
    const std::size_t len = util::utf8::Decode(text, i).len;
    // Each replacement is one code point, so the character count stays the same.
    if (text[i] == '<') out += "\u2039";
    else if (text[i] == '>') out += "\u203A";
    else out.append(text, i, len);
    i += len;
  }
  return out;
}

}  // namespace models
