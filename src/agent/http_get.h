// A plain HTTP GET with a time limit for the whole exchange, used for the
// cloud metadata queries and the instance-identifier probe, on the HTTP
// client layer (util/http_client.h): no redirects followed, no proxy, the
// connection closed after the reply. Any thread (the agent calls it from the
// main thread only); libcurl's global start-up is done by main.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "util/http_client.h"

namespace agent {

struct HttpReply {
  long status = 0;
  std::string body;
  bool read_error = false;  // the reply came, its body could not be read
};

struct HttpGetOptions {
  std::chrono::milliseconds timeout{1000};
  std::vector<util::http::Header> headers;
  std::size_t max_body = 0;  // 0: whole body; else keep its first max_body bytes and stop reading
};

// nullopt when no reply arrived (no connection, time limit, refused).
std::optional<HttpReply> HttpGet(const std::string& url, const HttpGetOptions& opts);

}  // namespace agent
