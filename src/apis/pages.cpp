// The page handlers, routed but not rendered yet: each answers like a path
// without a page, 404 "404 page not found". Page rendering replaces these.
#include "apis/handlers.h"

namespace apis {

#define KORVANE_PAGE_NOT_BUILT(name) \
  void name(httpd::ResponseWriter& w, httpd::Request& r) { httpd::NotFound(w, r); }
KORVANE_PAGE_HANDLERS(KORVANE_PAGE_NOT_BUILT)
#undef KORVANE_PAGE_NOT_BUILT

}  // namespace apis
