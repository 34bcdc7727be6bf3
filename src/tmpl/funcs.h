// tmpl funcs: generic template functions that users of the engine register
// on their sets (Builder::Func); the engine registers none of them itself.
// Pure functions, any thread.
#pragma once

#include <span>

#include "tmpl/value.h"

namespace tmpl {

// join(list, separator) -> text: the items' texts joined with the separator.
// The result is plain text, escaped where the template writes it.
util::Error Join(std::span<const Value> args, Value* out);

// joinbr(list) -> HTML: the items joined with "<br>". HTML items stand as they
// are; every other item is HTML-escaped first, so a text can never bring in
// markup of its own.
util::Error JoinBr(std::span<const Value> args, Value* out);

}  // namespace tmpl
