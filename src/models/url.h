// models URL parse: the lenient URL parse of the settings checks (service
// URLs, webhook and VictorOps URLs). It splits a URL into its parts the RFC
// 3986 way and fails only on what cannot be a URL at all: control characters,
// a scheme that starts with ':', a colon in the first segment of a relative
// path, bad percent escapes, bad user-info or host characters and a port that
// is not digits. The empty text parses (as an empty relative URL). Pure
// function, any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"

namespace models {

struct Url {
  std::string Scheme;    // lower case; "" for a relative URL
  std::string Opaque;    // "mailto:x@y" style rest, when the scheme is not followed by '/'
  std::string Username;  // decoded user-info
  std::string Password;
  bool HasUserinfo = false;
  bool HasPassword = false;
  std::string Host;      // host with ":port" when given
  std::string Path;      // decoded path
  std::string RawQuery;  // without '?'
  std::string Fragment;  // without '#'
};

// Parses text; errors begin with "parse ".
util::Error ParseUrl(std::string_view text, Url* out);

// text with the password of its user-info (user:pass@) replaced by mask; text
// unchanged when it does not parse or has no password.
std::string MaskUrlPassword(std::string_view text, std::string_view mask);

// One key=value pair of a URL's query as written (percent-encoded). at: where
// the value starts in the URL text; a pair without '=' has no value.
struct QueryPair {
  std::string_view key;
  std::string_view value;
  bool hasValue = false;
  std::size_t at = 0;
};

// The pairs of the query of text (after its first '?', before a '#'),
// separated by '&' or ';'; none when text has no query.
std::vector<QueryPair> UrlQueryPairs(std::string_view text);

// text with every non-empty query value replaced by mask (a token or key in
// a monitor's URL is a secret like its password); keys and the pairs
// without a value stay. text unchanged when it does not parse.
std::string MaskUrlQuery(std::string_view text, std::string_view mask);

}  // namespace models
