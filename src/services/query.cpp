/*
 * Rebuilds a parsed query in form encoding and splices raw query text into a URL, keeping any
 * fragment.
 */
#include "services/query.h"

namespace services {

std::string EncodeQuery(const Query& q) {
  std::string out;
  for (const auto& [key, values] : q) {
    for (const auto& v : values) {
      if (!out.empty()) out += '&';
      out += util::PercentEncode(key, util::PercentMode::kForm) + "=" + util::PercentEncode(v, util::PercentMode::kForm);
    }
  }
  return out;
}

std::string WithRawQuery(std::string_view url, std::string_view raw) {
  std::size_t hash = url.find('#');
  std::string_view fragment = hash == std::string_view::npos ? std::string_view() : url.substr(hash);
  std::string_view rest = url.substr(0, hash);
  // Everything from the first '?' before the fragment is dropped, and an empty raw adds no '?', so
  // "a?x=1#f" with raw "" gives "a#f".
  std::size_t q = rest.find('?');
  std::string out(rest.substr(0, q));
  if (!raw.empty()) out += "?" + std::string(raw);
  out += fragment;
  return out;
}

}  // namespace services
