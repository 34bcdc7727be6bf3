/*
 * Turns errno values into lower-case system texts and into "<op> <path>: <reason>" errors.
 */
#include "util/error.h"

#include <cctype>
#include <cstring>

namespace util {

std::string ErrnoText(int errnum) {
  char buf[256];
  // This is the GNU strerror_r, which returns the text to use and may not fill buf.
  const char* text = strerror_r(errnum, buf, sizeof buf);
  std::string out = text ? text : "unknown error";
  if (!out.empty()) out[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(out[0])));
  return out;
}

Error PathError(const std::string& op, const std::string& path, int errnum) {
  return Error::New(op + " " + path + ": " + ErrnoText(errnum));
}

}  // namespace util
