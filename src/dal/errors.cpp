/*
 * Defines each storage error value declared in errors.h once, during static initialization.
 * Callers compare errors by identity, so a new util::Error::New with the same text would not equal
 * any of these.
 */
#include "dal/errors.h"

namespace dal {

const util::Error ErrDatabase = util::Error::New("Database error");
const util::Error ErrBadInput = util::Error::New("Bad input");
const util::Error ErrNotFound = util::Error::New("Not found");
const util::Error ErrInternal = util::Error::New("Internal error");
const util::Error ErrAlreadyExists = util::Error::New("Already exists");
const util::Error ErrShutdown = util::Error::New("Shutdown in progress");
const util::Error ErrPatternRefused = util::Error::New("A source group's pattern is refused");
const util::Error ErrPatternPending = util::Error::New("A source group's members are still being found");

}  // namespace dal
