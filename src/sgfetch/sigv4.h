// sgfetch SigV4: AWS Signature Version 4, the signature of the EC2 queries.
//
// Computed here over the canonical request as AWS defines it, never over the
// request as written: the method; the URL's path, decoded, then each segment
// encoded the RFC 3986 way ("/" when empty); the query parameters decoded
// ('+' and "%20" both a blank), encoded the RFC 3986 way (a blank is "%20",
// only A-Z a-z 0-9 - _ . ~ stay as they are) and sorted by name, then value;
// the headers with lower-case names, values trimmed and inner runs of blanks
// made one, equal names joined by ',' in their order, sorted by name; the
// signed header names; the hex SHA-256 of the body. The string to sign, the
// signing key (HMAC-SHA256 chain over "AWS4" + secret, date, region, service,
// "aws4_request") and the Authorization header follow AWS's description.
//
// The secret access key only ever enters the HMAC chain: no function here
// returns, logs or puts it in a header. Pure functions, any thread.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <utility>

#include "util/error.h"
#include "util/http_client.h"

namespace sgfetch::sigv4 {

struct Credentials {
  std::string AccessKeyId;
  std::string SecretAccessKey;
};

// Signs req for service in region at time at: sets X-Amz-Date (replacing one
// already there), adds a Host header made from the URL when req has none,
// then adds the Authorization header, signing every header req holds at that
// point. A URL or query that cannot be read (a bad percent escape) is an
// error and leaves req unsigned.
util::Error Sign(util::http::Request* req, const Credentials& creds, std::string_view region,
                 std::string_view service, std::chrono::system_clock::time_point at);

// The canonical request of req as it stands, with the names of the headers it
// signs ("host;x-amz-date") in *signedHeaders.
std::pair<std::string, util::Error> CanonicalRequest(const util::http::Request& req, std::string* signedHeaders);

// The signing key, as raw bytes; date is "YYYYMMDD".
std::string SigningKey(std::string_view secret, std::string_view date, std::string_view region,
                       std::string_view service);

// "YYYYMMDDTHHMMSSZ" in UTC.
std::string AmzDate(std::chrono::system_clock::time_point at);

// Lower-case hex of bytes.
std::string Hex(std::string_view bytes);

}  // namespace sgfetch::sigv4
