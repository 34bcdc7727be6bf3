/*
 * Decodes UTF-8 one sequence at a time and builds validation, repair and counting on that step.
 * Decode takes the length and payload bits from the lead byte and checks each continuation byte.
 * It then refuses overlong forms, values past U+10FFFF and surrogates. Any failure is reported as
 * one invalid byte, so every caller advances by at least one byte per step.
 */
#include "util/utf8.h"

#include <cstdint>

namespace util::utf8 {

Rune Decode(std::string_view s, std::size_t i) {
  if (i >= s.size()) return {};
  constexpr Rune kInvalid{0xFFFD, 1, false};
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) return {b0, 1, true};
  std::size_t n;
  std::uint32_t cp;
  std::uint32_t min;
  if ((b0 & 0xE0) == 0xC0) {
    n = 2, cp = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    n = 3, cp = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    n = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    return kInvalid;
  }
  // A sequence cut off by the end of s is invalid.
  if (s.size() - i < n) return kInvalid;
  for (std::size_t k = 1; k < n; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return kInvalid;
    cp = (cp << 6) | (b & 0x3F);
  }
  // min catches overlong forms: C0 80 decodes to 0, which is below 0x80.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return kInvalid;
  return {static_cast<char32_t>(cp), n, true};
}

bool Valid(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    Rune r = Decode(s, i);
    if (!r.valid) return false;
    i += r.len;
  }
  return true;
}

std::string Sanitize(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 8);
  for (std::size_t i = 0; i < s.size();) {
    Rune r = Decode(s, i);
    if (r.valid) {
      out.append(s.substr(i, r.len));
    } else {
      out.append(kReplacement);
    }
    i += r.len;
  }
  return out;
}

std::size_t Count(std::string_view s) {
  std::size_t n = 0;
  // Inside s, Decode always returns len of at least 1, so the loop advances and ends.
  for (std::size_t i = 0; i < s.size(); i += Decode(s, i).len) ++n;
  return n;
}

}  // namespace util::utf8
