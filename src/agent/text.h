// Small text helpers shared by the agent's collectors: reading a whole file,
// splitting it into lines and whitespace-separated fields, and strict number
// parsing with readable error texts. Pure functions (apart from the file
// reads and their log lines); any thread.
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

// Reads the whole file into *out. Errors read "open <path>: <reason>".
util::Error ReadWholeFile(const std::string& path, std::string* out);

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

// A signed 64-bit decimal integer (optional sign); errors read
// `parsing "<text>": invalid syntax` or `... value out of range`.
util::Error ParseInt64(std::string_view text, std::int64_t* out);
// The same in base 16 (optional sign, no "0x" prefix).
util::Error ParseHex64(std::string_view text, std::int64_t* out);
// A 64-bit floating-point number (decimal, exponent, "inf", "nan").
util::Error ParseDouble(std::string_view text, double* out);

// Lenient integer for kernel counters: not a number gives 0, a value beyond
// the signed 64-bit range the nearest limit.
std::int64_t LenientInt64(std::string_view text);

// True when every character is a decimal digit (the empty text counts).
bool IsNumeric(std::string_view name);

}  // namespace agent
