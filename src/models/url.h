// models URL parse: the lenient URL parse of the settings checks (service
// URLs, webhook and VictorOps URLs). It splits a URL into its parts the RFC
// 3986 way and fails only on what cannot be a URL at all: control characters,
// a scheme that starts with ':', a colon in the first segment of a relative
// path, bad percent escapes, bad user-info or host characters and a port that
// is not digits. The empty text parses (as an empty relative URL). Pure
// function, any thread.
#pragma once

#include <string>
#include <string_view>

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

}  // namespace models
