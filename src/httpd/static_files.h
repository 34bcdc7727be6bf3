// Static files served from a folder on disk: content type from the file
// name's extension, Last-Modified with If-Modified-Since (304), single byte
// ranges (206, 416), 404 for anything missing. A file is served only when its real path lies
// inside the folder it is served from (no ".." and no symbolic link leads
// out); directories are never listed. Handlers run on connection threads and
// share nothing.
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
