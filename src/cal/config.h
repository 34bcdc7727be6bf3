// cal::ConfigData: the key = value configuration reader shared by
// korvane-server (server.cfg) and korvane-agent (agent.cfg).
//
// Syntax: lines are trimmed; empty lines and lines starting with '#' are
// skipped; a line ending in '\' continues on the next (pieces joined by one
// blank); key and value split at the first '=' and are trimmed; one pair of
// enclosing double quotes is removed from the value; later keys win.
// The caller owns the map; it is not safe to read it while ReadFromFile runs.
#pragma once

#include <map>
#include <string>

#include "util/error.h"

namespace cal {

class ConfigData : public std::map<std::string, std::string> {
 public:
  // Adds the file's keys to the map. Returns the open error (logged as
  // "config: ..."), "<path>:<n>: syntax error", "<path>:<n> cannot have an
  // empty line or comment here" or "<path>:<n>: line too long".
  util::Error ReadFromFile(const std::string& path);

  // Every entry whose key starts with prefix, keyed without the prefix.
  std::map<std::string, std::string> GetPrefix(const std::string& prefix) const;

  // True when key is present; value copied to *value when given.
  bool Get(const std::string& key, std::string* value = nullptr) const;

  // Stores one logical line (exposed for tests).
  util::Error processLine(const std::string& line, int lineNumber, const std::string& path);
};

// Appends one physical line to the pending text of a continued line.
std::string join(const std::string& pending, const std::string& piece);

// The longest physical line the reader accepts, its line end not counted.
inline constexpr std::size_t kMaxLineLength = 65535;

}  // namespace cal
