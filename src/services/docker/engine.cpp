/*
 * Builds an EngineClient from an engine address and runs its GET requests. Create picks a
 * unix-socket or http/https transport and makes two HTTP clients, one timed by the disk-usage
 * limit and one by the statistics limit, and neither follows redirects. Each request goes through
 * get, which prefixes the base and the API version and turns transport failures and non-2xx
 * answers into errors.
 */
#include "services/docker/engine.h"

#include <cctype>

#include "models/url.h"
#include "services/json_body.h"
#include "util/percent.h"

namespace docker {
namespace {

struct EngineMessage {
  std::string message;
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("message", s.message);
  }
};

// The engine's own error text: {"message": "..."} or the body as it is.
util::Error engineError(const util::http::Response& resp) {
  EngineMessage m;
  std::string text;
  // DecodeJsonBody returns an empty error on success, so the engine's message is used only when
  // the body decoded and carried one. Otherwise the body, cut to 200 characters and trimmed of
  // trailing whitespace, stands in, and the status text is used when nothing is left.
  if (!services::DecodeJsonBody(resp.body, &m) && !m.message.empty()) {
    text = m.message;
  } else {
    text = resp.body.size() > 200 ? resp.body.substr(0, 200) : resp.body;
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.pop_back();
    if (text.empty()) text = resp.status_text;
  }
  return util::Error::Format("Error response from daemon: {}", text);
}

}  // namespace

std::pair<std::unique_ptr<EngineClient>, util::Error> EngineClient::Create(const std::string& address,
                                                                           const EngineLimits& limits) {
  models::Url u;
  if (util::Error e = models::ParseUrl(address, &u)) return {nullptr, e};
  util::http::ClientOptions df, stats;
  df.timeout = df.connect_timeout = limits.disk_usage;
  stats.timeout = stats.connect_timeout = limits.container_stats;
  df.follow_redirects = stats.follow_redirects = false;
  std::string base;
  if (u.Scheme == "unix") {
    if (u.Path.empty()) return {nullptr, util::Error::Format("unable to parse docker host `{}`", address)};
    df.unix_socket = stats.unix_socket = u.Path;
    base = "http://localhost";
  } else if (u.Scheme == "http" || u.Scheme == "https") {
    base = address;
    while (!base.empty() && base.back() == '/') base.pop_back();
  } else {
    return {nullptr, util::Error::Format("protocol not available for docker host `{}`", u.Scheme)};
  }
  return {std::unique_ptr<EngineClient>(new EngineClient(base, util::http::Client(df), util::http::Client(stats))),
          util::Error()};
}

std::pair<std::string, util::Error> EngineClient::get(const util::http::Client& client, const std::string& path,
                                                      bool* read_failure) const {
  util::http::Response resp;
  *read_failure = false;
  // read_failure is cleared first and set only when the request fails with a nonzero status, that
  // is, after the headers had arrived.
  if (util::Error e = client.Get(base_ + "/v" + kApiVersion + path, &resp)) {
    *read_failure = resp.status != 0;
    return {"", e};
  }
  // Any status outside 200–299 gives the engine's error text, and no body is returned.
  if (resp.status < 200 || resp.status > 299) return {"", engineError(resp)};
  return {std::move(resp.body), {}};
}

std::pair<DiskUsage, util::Error> EngineClient::DiskUsageSummary() const {
  bool read_failure = false;
  auto [body, err] = get(df_, "/system/df", &read_failure);
  if (err) return {{}, err};
  DiskUsage du;
  if (util::Error e = services::DecodeJsonBody(body, &du)) return {{}, e};
  return {du, {}};
}

std::pair<std::string, util::Error> EngineClient::ContainerStats(const std::string& id, bool* read_failure) const {
  // The id is percent-encoded before it enters the path, and stream=false asks for a single
  // statistics record.
  return get(stats_, "/containers/" + util::PercentEncode(id) + "/stats?stream=false", read_failure);
}

}  // namespace docker
