/*
 * Reads a key = value file into the map this class inherits, one physical line at a time.
 * ReadFromFile pulls bytes with fgetc, drops a trailing CR, rejects overlong lines and skips
 * blanks and comments. Lines ending in a backslash are collected in pending through join, and each
 * finished logical line goes to processLine, which splits it and stores the pair. Reading stops at
 * the first error and returns it; pairs stored before that error stay in the map.
 */
#include "cal/config.h"

#include <cerrno>
#include <cstdio>
#include <fstream>

#include "util/log.h"

namespace cal {
namespace {

// An all-whitespace string gives "", so find_last_not_of is never reached with npos; "  a b \t"
// gives "a b".
std::string trim(const std::string& s) {
  const char* ws = " \t\r\n\v\f";
  const std::size_t b = s.find_first_not_of(ws);
  if (b == std::string::npos) return "";
  const std::size_t e = s.find_last_not_of(ws);
  return s.substr(b, e - b + 1);
}

}  // namespace

// Only the piece's own trailing backslash is removed, then its remaining blanks: pending "" and
// piece "x = a \" give "x = a", and a following piece "b" gives "x = a b".
std::string join(const std::string& pending, const std::string& piece) {
  std::string out = pending;
  if (!out.empty()) out += ' ';
  std::string p = piece;
  if (!p.empty() && p.back() == '\\') {
    p.pop_back();
    p = trim(p);
  }
  return out + p;
}

util::Error ConfigData::processLine(const std::string& line, int lineNumber, const std::string& path) {
  const std::size_t eq = line.find('=');
  if (eq == std::string::npos) {
    util::Logf("config: error parsing line {} [{}]", lineNumber, line);
    return util::Error::Format("{}:{}: syntax error", path, lineNumber);
  }
  std::string key = trim(line.substr(0, eq));
  std::string value = trim(line.substr(eq + 1));
  // Quotes are removed only when both ends have one, so a lone '"' stays and "\"\"" becomes an
  // empty value.
  if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
  (*this)[key] = value;
  return {};
}

util::Error ConfigData::ReadFromFile(const std::string& path) {
  // The "e" mode flag asks glibc for a close-on-exec descriptor.
  std::FILE* f = std::fopen(path.c_str(), "re");
  if (f == nullptr) {
    util::Error err = util::PathError("open", path, errno);
    util::Logf("config: {}", err);
    return err;
  }
  std::string pending;
  std::string raw;
  int lineNumber = 0;
  util::Error result;
  for (;;) {
    raw.clear();
    int c = 0;
    bool any = false;
    // any records whether this pass read a byte, so a last line without '\n' is still handled and
    // plain EOF ends the loop.
    while ((c = std::fgetc(f)) != EOF) {
      any = true;
      if (c == '\n') break;
      raw.push_back(static_cast<char>(c));
    }
    if (!any) break;
    // Strips the CR of CRLF files before the length check and trimming.
    if (!raw.empty() && raw.back() == '\r') raw.pop_back();
    ++lineNumber;
    if (raw.size() > kMaxLineLength) {
      // A silently truncated read would drop every later key (htpasswd among them).
      result = util::Error::Format("{}:{}: line too long", path, lineNumber);
      break;
    }
    std::string line = trim(raw);
    // A blank or comment line between continued pieces is an error, not a skip.
    if (line.empty() || line[0] == '#') {
      if (!pending.empty()) {
        result = util::Error::Format("{}:{} cannot have an empty line or comment here", path, lineNumber);
        break;
      }
      continue;
    }
    if (line.back() == '\\') {
      pending = join(pending, line);
      continue;
    }
    if (!pending.empty()) {
      // The reported line number is that of the last piece of the continued line.
      result = processLine(join(pending, line), lineNumber, path);
      pending.clear();
    } else {
      result = processLine(line, lineNumber, path);
    }
    if (result) break;
  }
  std::fclose(f);
  return result;
}

std::map<std::string, std::string> ConfigData::GetPrefix(const std::string& prefix) const {
  std::map<std::string, std::string> out;
  for (const auto& [k, v] : *this) {
    // Matches keys that start with prefix: prefix "db." maps "db.path" to "path" and "db." itself
    // to ""; an empty prefix copies every entry.
    if (k.compare(0, prefix.size(), prefix) == 0) out[k.substr(prefix.size())] = v;
  }
  return out;
}

bool ConfigData::Get(const std::string& key, std::string* value) const {
  auto it = find(key);
  if (it == end()) return false;
  // *value is left untouched when the key is absent.
  if (value) *value = it->second;
  return true;
}

}  // namespace cal
