// Small text helpers shared by the agent's collectors: reading a whole file
// with a log line on failure, splitting it into lines and whitespace-separated
// fields, and lenient reading of kernel counters. Strict number parsing and
// the file reader itself are util's (util/strconv.h, util/file.h). Pure
// functions (apart from the file reads and their log lines); any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"

namespace agent {

// The longest line the line splitter hands out, its line feed included;
// a longer line ends the scan (the rest of the text is not seen).
inline constexpr std::size_t kMaxScanLine = 65536;

// Lines of text, split at line feeds, a carriage return before the line feed
// removed, a last line without line feed included. Views point into text.
std::vector<std::string_view> SplitLines(std::string_view text);

// Reads the whole file into *out; on failure logs
// "error reading file [<path>]: <error>" and returns false.
bool ReadFileLogged(const std::string& path, std::string* out);

// Whitespace-separated words (blanks, tabs and the other ASCII spaces).
std::vector<std::string_view> Fields(std::string_view line);

// Removes leading and trailing white space.
std::string_view Trim(std::string_view text);

// Lenient integer for kernel counters: not a number gives 0, a value beyond
// the signed 64-bit range the nearest limit.
std::int64_t LenientInt64(std::string_view text);

// True when every character is a decimal digit (the empty text counts).
bool IsNumeric(std::string_view name);

}  // namespace agent
