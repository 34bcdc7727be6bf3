// UTF-8 decoding, the one copy for every layer that reads text byte by byte
// (the JSON layer, the name patterns, mail addresses, storage's LIKE
// patterns). A sequence is valid when it is the shortest form of a code point
// up to U+10FFFF that is not a surrogate; anything else is read as one
// invalid byte, as the replacement character U+FFFD. Pure functions, any
// thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace util::utf8 {

// U+FFFD in UTF-8.
inline constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

struct Rune {
  char32_t cp = 0;       // the code point; U+FFFD for an invalid byte
  std::size_t len = 0;   // bytes taken: 1 to 4 (1 for an invalid byte), 0 at the end of s
  bool valid = false;    // false for an invalid byte (and at the end)
};

// The character that starts at s[i].
Rune Decode(std::string_view s, std::size_t i);

// True when every byte of s belongs to a valid sequence.
bool Valid(std::string_view s);

// s with every invalid byte replaced by U+FFFD.
std::string Sanitize(std::string_view s);

// The number of characters of s, an invalid byte counting as one.
std::size_t Count(std::string_view s);

}  // namespace util::utf8
