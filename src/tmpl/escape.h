// tmpl escape: the escaping functions that rendering applies to a value, one
// per kind of place in a page. Which one applies to an action is decided when
// the template is parsed (context.h); these only transform text.
// Pure functions, any thread.
#pragma once

#include <string>
#include <string_view>

#include "tmpl/value.h"

namespace tmpl::escape {

// HTML text and quoted attribute values: & < > " ' become &amp; &lt; &gt;
// &#34; &#39;; NUL and invalid UTF-8 become U+FFFD.
void Html(std::string_view s, std::string* out);

// True when a URL value may stand at the start of a URL attribute: it has no
// scheme (relative) or its scheme is http, https or mailto.
bool SafeUrlScheme(std::string_view s);
// A URL as a whole or a part before its query: bytes outside the URL
// character set (blanks, quotes, <, >, non-ASCII, ...) percent-encoded, the
// reserved characters and '%' kept.
void UrlNormalize(std::string_view s, std::string* out);
// A URL query or fragment part: every byte but A-Z a-z 0-9 - . _ ~
// percent-encoded.
void UrlQuery(std::string_view s, std::string* out);

// Inside a JS string literal: backslash, quotes, backquote, <, >, &, control
// characters, U+2028 and U+2029 written as escapes; invalid UTF-8 as \ufffd.
void JsString(std::string_view s, std::string* out);
// A value in a script expression: its JSON (script values as they are),
// padded with blanks when it would run into a neighbouring name or number.
util::Error JsValue(const Value& v, std::string* out);

// True for the only texts allowed into styles: a plain number or identifier
// (and the empty text).
bool CssSafe(std::string_view s);
// What stands in a style in place of a refused value.
inline constexpr std::string_view kCssRefused = "ZrefusedZ";

}  // namespace tmpl::escape
