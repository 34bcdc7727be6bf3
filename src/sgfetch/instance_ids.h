// sgfetch instance ids: reads the instance identifiers out of an EC2
// DescribeInstances answer.
//
// The answer is read with pugixml and scanned in document order: after an
// element whose local name (any namespace prefix dropped) is exactly
// "instanceId", the next text (character data or CDATA) is one identifier;
// whatever lies in between is skipped, and after taking one the scan looks
// for the next such element. Identifiers come in document order, repeats
// kept. A body that is not well-formed XML, the empty body included, is an
// error, logged with the whole body when it has at most kLoggedBody bytes,
// else with its length and its first kLoggedBody bytes (fewer when that would
// split a UTF-8 character). pugixml expands no entities beyond the predefined
// ones, so a hostile answer cannot make it fetch or grow anything. Pure apart
// from those log lines; any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/error.h"

namespace sgfetch {

// The most bytes of a malformed answer written to the log.
inline constexpr std::size_t kLoggedBody = 4096;

std::pair<std::vector<std::string>, util::Error> parseResponse(std::string_view body);

}  // namespace sgfetch
