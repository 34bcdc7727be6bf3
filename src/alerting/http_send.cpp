/*
 * Implements the HTTP helpers. URL checks parse through models::ParseUrl, normalization and JSON
 * quoting are delegated to the template and JSON libraries, and redaction is plain substring
 * replacement.
 */
#include "alerting/http_send.h"

#include "alerting/text.h"
#include "models/url.h"
#include "tmpl/escape.h"
#include "util/http_client.h"
#include "util/json.h"

namespace alerting {
namespace {

void replaceAll(std::string* s, std::string_view what, std::string_view with) {
  // An empty needle would match at every position.
  if (what.empty()) return;
  // pos moves past the inserted text, so a replacement that contains the needle is not rescanned.
  for (std::size_t pos = 0; (pos = s->find(what, pos)) != std::string::npos; pos += with.size()) {
    s->replace(pos, what.size(), with);
  }
}

}  // namespace

util::Error CheckUrl(std::string_view url) {
  models::Url u;
  if (util::Error e = models::ParseUrl(url, &u)) return e;
  if (u.Scheme != "http" && u.Scheme != "https") {
    return util::Error::Format("unsupported protocol scheme \"{}\"", u.Scheme);
  }
  return {};
}

std::string JoinUrl(std::string_view base, std::string_view path) {
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  return std::string(base) + "/" + std::string(path);
}

std::string NormalizeUrl(std::string_view url) {
  std::string out;
  tmpl::escape::UrlNormalize(url, &out);
  return out;
}

std::string JsonString(std::string_view s) {
  return util::json::QuoteMinimal(s);
}

std::string RedactSecrets(std::string text, std::initializer_list<std::string_view> secrets) {
  for (std::string_view s : secrets) {
    if (s.size() >= 3) replaceAll(&text, s, MaskSecret(s));
  }
  return text;
}

std::string RedactUrlIn(std::string text, std::string_view url) {
  const std::string masked = MaskUrl(url);
  // The client's redacted rendering is replaced first, then the raw URL, so both end up as the
  // masked form.
  replaceAll(&text, util::http::RedactUrl(url), masked);
  replaceAll(&text, url, masked);
  return text;
}

}  // namespace alerting
