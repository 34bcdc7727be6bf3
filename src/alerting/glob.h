// alerting glob: the shell-style patterns of the notification rules' source
// lists. A pattern must match the whole name: "*" matches any run of
// characters other than "/", "?" any one such character, "[...]" one
// character of a class (ranges "a-z", "^" first for negation), and a
// backslash takes the next character literally. Characters are UTF-8 code
// points. Pure function, any thread.
#pragma once

#include <string_view>

#include "util/error.h"

namespace alerting {

// Whether pattern matches the whole name; ErrBadPattern ("syntax error in
// pattern") when the pattern is malformed (an unclosed or empty class, a
// range with no end, a trailing backslash), whether or not it would match.
util::Error GlobMatch(std::string_view pattern, std::string_view name, bool* matched);

extern const util::Error ErrBadPattern;

}  // namespace alerting
