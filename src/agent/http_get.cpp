#include "agent/http_get.h"

#include <memory>

#include <curl/curl.h>

namespace agent {
namespace {

struct BodySink {
  std::string* body;
  std::size_t max;
  bool full = false;
};

size_t collect(char* data, size_t size, size_t nmemb, void* user) {
  auto* sink = static_cast<BodySink*>(user);
  std::size_t n = size * nmemb;
  if (sink->max == 0) {
    sink->body->append(data, n);
    return n;
  }
  std::size_t room = sink->max - sink->body->size();
  sink->body->append(data, std::min(room, n));
  if (sink->body->size() >= sink->max) {
    sink->full = true;
    return 0;  // enough: ends the transfer
  }
  return n;
}

}  // namespace

std::optional<HttpReply> HttpGet(const std::string& url, const HttpGetOptions& opts) {
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) return std::nullopt;
  HttpReply reply;
  BodySink sink{&reply.body, opts.max_body};
  curl_slist* headers = nullptr;
  for (const auto& h : opts.headers) headers = curl_slist_append(headers, h.c_str());
  if (opts.close_connection) headers = curl_slist_append(headers, "Connection: close");
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> header_list(headers, curl_slist_free_all);
  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http");
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(opts.timeout.count()));
  if (headers) curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
  if (opts.close_connection) curl_easy_setopt(c, CURLOPT_FORBID_REUSE, 1L);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);
  CURLcode rc = curl_easy_perform(c);
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &reply.status);
  if (rc == CURLE_WRITE_ERROR && sink.full) rc = CURLE_OK;
  if (rc != CURLE_OK) {
    if (reply.status == 0) return std::nullopt;
    reply.read_error = true;
  }
  return reply;
}

}  // namespace agent
