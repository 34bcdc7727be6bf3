// A plain HTTP GET with a time limit for the whole exchange, used for the
// cloud metadata queries and the instance-identifier probe. Every call makes
// its own libcurl handle; any thread (the agent calls it from the main
// thread only). libcurl's global start-up is done by main.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace agent {

struct HttpReply {
  long status = 0;
  std::string body;
  bool read_error = false;  // the reply came, its body could not be read
};

struct HttpGetOptions {
  std::chrono::milliseconds timeout{1000};
  std::vector<std::string> headers;        // "Name: value"
  std::size_t max_body = 0;                // 0: whole body; else read at most this much
  bool close_connection = false;
};

// nullopt when no reply arrived (no connection, time limit, refused).
std::optional<HttpReply> HttpGet(const std::string& url, const HttpGetOptions& opts);

}  // namespace agent
