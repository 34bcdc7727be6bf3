// Percent-encoding ("%41" is "A"), the one copy for URL paths, URLs in
// settings, signed AWS requests, HTML form values (query strings) and the
// words of a response header: the decoder, the query-string parser built on
// it, and the encoders. Pure
// functions, any thread.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"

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

// in with every byte but the ASCII letters, digits and "-._~" written as %XX
// (upper-case hexadecimal); in kForm a blank is written as '+' ("a/b c" is
// "a%2Fb%20c", in kForm "a%2Fb+c").
std::string PercentEncode(std::string_view in, PercentMode mode = PercentMode::kPlain);
// in with every byte outside printable ASCII and every "%" written as %XX, the
// rest kept as it is: one readable header line that decodeURIComponent reads
// back ("a b%\n" is "a b%25%0A").
std::string PercentEncodeUnprintable(std::string_view in);

// Decoded query parameters: every value of every key, in query order.
using QueryValues = std::map<std::string, std::vector<std::string>>;

// The pair separators of a query string: '&' and ';' by the HTML form rules,
// '&' alone in a URL kept for another server.
inline constexpr std::string_view kFormQuerySeparators = "&;";
inline constexpr std::string_view kUrlQuerySeparators = "&";

// Adds the parameters of a query string to *out: pairs separated by one of
// separators, each a key and a value joined by '=' (a key alone has the empty
// value), both decoded in kForm. Empty pairs are skipped; a pair with a
// malformed escape is left out, and the first one is the error ("malformed
// escape \"%zz\" in query"), its text also stored in badEscape when given.
util::Error ParseQuery(std::string_view raw, QueryValues* out, std::string_view separators = kFormQuerySeparators,
                       std::string* badEscape = nullptr);

}  // namespace util
