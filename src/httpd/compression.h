// Reply compression of the web UI server: wraps a handler so that its reply is
// compressed with gzip or deflate (zlib format) when the request's
// Accept-Encoding allows it (gzip preferred). Replies without a body, 206 and
// 304 replies and replies that already carry a Content-Encoding pass through.
// A compressed reply's ETag becomes weak ("W/"), and so does that of a 304
// with one (it stands for a compressed reply), which also says Vary. A reply
// cut short (ResponseWriter::CutShort) ends without the end of its stream.
// The wrapped handler runs on the connection thread; nothing is shared.
#pragma once

#include <string_view>

#include "httpd/types.h"

namespace httpd {

enum class Encoding { kNone, kGzip, kDeflate };

// The encoding to use for an Accept-Encoding value.
Encoding ChooseEncoding(std::string_view acceptEncoding);

Handler CompressHandler(Handler inner);

}  // namespace httpd
