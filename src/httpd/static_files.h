// Static files served from a folder on disk: content type from the file
// name's extension, single byte ranges (206, 416), 404 for anything missing.
// Every reply says "Cache-Control: no-cache", so that a browser checks its
// copy with the server on each use and a page never runs the scripts of an
// install that was replaced. The ETag (size, modification time to the
// nanosecond, a digest of inode and change time) is answered 304 under
// If-None-Match; only without one is the Last-Modified date under
// If-Modified-Since, and only when it is the file's exactly (an install keeps
// the source's time, which may be older). If-Range takes the tag (compared
// strongly) or the date. A file is served only when its real path lies
// inside the folder it is served from (no ".." and no symbolic link leads
// out); directories are never listed. A reply promises the length the file
// had when it was opened and sends no more than that; a file that ends before
// it (an install rewriting it in place) cuts the reply short
// (ResponseWriter::CutShort: the connection closes). Handlers run on
// connection threads and share nothing.
#pragma once

#include <string>

#include "httpd/types.h"

namespace httpd {

// Serves the files of folder for the request paths below prefix ("/js/").
Handler FileServerDir(std::string folder, std::string prefix);
// Serves one fixed file.
Handler FileServerFile(std::string file);

// The content type of a file name by its extension; empty when unknown.
std::string ContentTypeByName(const std::string& name);

}  // namespace httpd
