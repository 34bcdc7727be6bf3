// tmpl exec: renders one analysed template of a built set with a data value.
// Each call works on its own state only, so any number of threads may render
// from one set at once.
#pragma once

#include <string>

#include "tmpl/tmpl.h"

namespace tmpl::internal {

// Renders v with data. Output goes to *buf; with a sink, *buf is handed to
// it whenever it fills and at the end (also after a failure, so that what
// was rendered before it is sent). A failed write ends the render with the
// sink's error as it is.
util::Error Execute(const Set& set, const Variant& v, const Value& data, std::string* buf, const Sink* sink);

// The built-in functions: and, or, not, len, index, eq, ne, lt, le, gt, ge.
void AddBuiltins(FuncTable* funcs);

}  // namespace tmpl::internal
