// The storage error values. Created once, before main runs, and compared
// by identity by every caller in every subsystem: `if (err == dal::ErrNotFound)`.
#pragma once

#include "util/error.h"

namespace dal {

extern const util::Error ErrDatabase;       // "Database error": any SQL, transaction or file failure
extern const util::Error ErrBadInput;       // "Bad input": an argument failed validation
extern const util::Error ErrNotFound;       // "Not found": the named row does not exist
extern const util::Error ErrInternal;       // "Internal error": stored data is inconsistent
extern const util::Error ErrAlreadyExists;  // "Already exists": a name is taken
extern const util::Error ErrShutdown;       // "Shutdown in progress": the request was not queued
// The kind of the errors of a read that a source group's stored pattern keeps
// from running, as the check of a pattern refuses it: each such error
// (dal::PatternRefused, source_groups.h) names the group and says why, and
// err.Is(ErrPatternRefused) holds.
extern const util::Error ErrPatternRefused;  // "A source group's pattern is refused"
// The kind of the errors of a read whose group's members are still being
// found: its pattern has not been matched against every source name yet
// (group_matches.h). Each names the group, its pattern and how far the
// matching got.
extern const util::Error ErrPatternPending;  // "A source group's members are still being found"

}  // namespace dal
