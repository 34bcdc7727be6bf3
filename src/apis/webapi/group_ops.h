// What the web API and the REST API share about source groups: the dashboard
// every new group gets (a copy of the seven default graphs with the group's
// name as every metric's source), the check of a POSIX pattern before it is
// stored, and the creation and change of a group of any kind, followed for
// an AWS group by an immediate fetch. Connection threads; the default graphs
// are a constant table that each creation copies.
#pragma once

#include <string>

#include "apis/store/storage_steps.h"
#include "apis/web/web_state.h"
#include "models/dashboards.h"
#include "util/error.h"

namespace apis {

// The seven default graphs with every metric's source set to group.
models::Dashboard DefaultSourceGroupDash(const std::string& group);

// "" when rx is a pattern the storage's regexp function takes
// (models::SourcePatternProblem); otherwise "empty regex", or the words of the
// pattern's compiler: its message or why it refuses the pattern.
std::string IsValidRegex(const std::string& rx);
// The pattern of a POSIX group record, or nullptr for the other kinds.
const std::string* PosixPattern(const SourceGroupRecord& g);

// Creates the group with its dashboard by the storage operation of its kind;
// an AWS group is then fetched at once.
util::Error CreateGroup(const WebContext& web, const SourceGroupRecord& g, const models::Dashboard& dash);
// Replaces the group named oldName by g (kind, settings, members); an AWS
// secret key sent as "****" keeps the stored one; an AWS group is then
// fetched at once under its new name.
util::Error UpdateGroup(const WebContext& web, const std::string& oldName, const SourceGroupRecord& g);

}  // namespace apis
