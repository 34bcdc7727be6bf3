/*
 * Maps HttpGetOptions onto one client request. The time limit bounds both the connection and the
 * whole exchange, and a nonzero max_body cuts the body.
 */
#include "agent/http_get.h"

namespace agent {

std::optional<HttpReply> HttpGet(const std::string& url, const HttpGetOptions& opts) {
  util::http::ClientOptions client_opts;
  client_opts.timeout = opts.timeout;
  client_opts.connect_timeout = opts.timeout;
  client_opts.follow_redirects = false;
  if (opts.max_body > 0) {
    client_opts.max_body = opts.max_body;
    client_opts.cut_long_body = true;
  }
  util::http::Request req;
  req.url = url;
  req.headers = opts.headers;
  util::http::Response resp;
  const util::Error err = util::http::Client(std::move(client_opts)).Do(req, &resp);
  // An error after a status arrived still gives a reply, flagged read_error.
  if (err && resp.status == 0) return std::nullopt;
  HttpReply reply;
  reply.status = resp.status;
  reply.body = std::move(resp.body);
  reply.read_error = static_cast<bool>(err);
  return reply;
}

}  // namespace agent
