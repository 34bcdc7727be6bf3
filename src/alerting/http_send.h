// alerting HTTP helpers shared by the notifiers that post over HTTP: the
// URL checks before a request is formed, JSON string contents written the
// way the chat services' bodies need them, and the removal of secrets from
// the texts that reach the log. Pure functions, any thread.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

#include "util/error.h"

namespace alerting {

// A URL a notifier may send to: it parses and its scheme is http or https
// ("unsupported protocol scheme \"%s\"" otherwise).
util::Error CheckUrl(std::string_view url);
// base (a service's address from the settings) followed by path, with
// exactly one "/" between them.
std::string JoinUrl(std::string_view base, std::string_view path);
// url with the bytes that cannot stand raw in a URL (blanks, quotes, <, >,
// non-ASCII, ...) percent-encoded; reserved characters and '%' kept.
std::string NormalizeUrl(std::string_view url);

// s as a JSON string (in double quotes): backslash, double quote and control
// characters escaped, invalid UTF-8 written as U+FFFD, nothing else changed.
std::string JsonString(std::string_view s);

// text with every occurrence of each secret replaced by its masked form
// (text.h MaskSecret); secrets shorter than 3 bytes are left alone.
std::string RedactSecrets(std::string text, std::initializer_list<std::string_view> secrets);
// text with the URL (as given, and as the HTTP client writes it in its
// errors) replaced by its masked form (text.h MaskUrl).
std::string RedactUrlIn(std::string text, std::string_view url);

}  // namespace alerting
