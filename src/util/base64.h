// Standard Base64 (RFC 4648 alphabet, '=' padding) over OpenSSL's block
// codec, the one copy for basic authentication, "{SHA}" password entries and
// mail headers. Pure functions, any thread.
#pragma once

#include <string>
#include <string_view>

#include "util/error.h"

namespace util {

std::string Base64Encode(std::string_view data);

// Strict decoding: the standard alphabet only, no blanks or line breaks, the
// length a multiple of 4, padding only at the end. The error names the first
// bad byte: "invalid base64 data at byte 4".
Error Base64Decode(std::string_view text, std::string* out);

}  // namespace util
