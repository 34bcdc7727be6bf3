// Percent-decoding ("%41" is "A"), the one copy for URL paths, URLs in
// settings and HTML form values (query strings). Pure functions, any thread.
#pragma once

#include <string>
#include <string_view>

namespace util {

enum class PercentMode {
  kPlain,  // '+' stays '+' (paths, URL parts)
  kForm,   // '+' is a blank (form values)
};

// Decodes the %XX escapes of in into *out. At the first malformed escape
// (a '%' not followed by two hexadecimal digits) returns false and, when
// badEscape is given, stores that escape's text there ("%zz", "%4", "%").
bool PercentDecode(std::string_view in, std::string* out, PercentMode mode = PercentMode::kPlain,
                   std::string* badEscape = nullptr);

}  // namespace util
