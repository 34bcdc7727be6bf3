/*
 * Splits a URL into a Url the RFC 3986 way, lists its query pairs, and masks its password or query
 * values. ParseUrl takes parts off in a fixed order: fragment, control bytes, scheme, query,
 * opaque or authority, then path. Each step works on what the earlier ones left. The two mask
 * functions use the parse only as a gate, then edit the original text by position, so everything
 * else stays as written.
 */
#include "models/url.h"

#include <cctype>

#include "util/percent.h"

namespace models {
namespace {

// Every error quotes the whole input after "parse ", the prefix callers can match on.
util::Error fail(std::string_view text, const std::string& why) {
  return util::Error::New("parse \"" + std::string(text) + "\": " + why);
}

bool validUserinfo(std::string_view s) {
  for (char c : s) {
    if (std::isalnum(static_cast<unsigned char>(c))) continue;
    if (std::string_view("-._:~!$&'()*+,;=%@").find(c) != std::string_view::npos) continue;
    return false;
  }
  return true;
}

// port includes its ':'; ":" alone and ":8080" pass, ":80a" fails.
bool validOptionalPort(std::string_view port) {
  if (port.empty()) return true;
  if (port[0] != ':') return false;
  for (char c : port.substr(1)) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// A host character that would need escaping, so cannot stand in a host.
bool badHostChar(unsigned char c) {
  // Bytes 0x80 and above pass, so non-ASCII host names are not refused here.
  if (c >= 0x80 || std::isalnum(c)) return false;
  return std::string_view("-_.~!$&'()*+,;=:[]<>\"").find(static_cast<char>(c)) == std::string_view::npos;
}

util::Error parseHost(std::string_view text, std::string_view host, std::string* out) {
  std::string_view port;
  if (!host.empty() && host[0] == '[') {
    // For a bracketed IPv6 literal the port starts after the last ']', so colons inside the
    // brackets are no port: "[::1]:80" gives ":80".
    std::size_t i = host.rfind(']');
    if (i == std::string_view::npos) return fail(text, "missing ']' in host");
    port = host.substr(i + 1);
    if (!validOptionalPort(port)) return fail(text, "invalid port \"" + std::string(port) + "\" after host");
  } else if (std::size_t i = host.rfind(':'); i != std::string_view::npos) {
    // Otherwise the port starts at the last colon, so "a:b:c" gives ":c", which fails.
    port = host.substr(i);
    if (!validOptionalPort(port)) return fail(text, "invalid port \"" + std::string(port) + "\" after host");
  }
  std::string bad;
  // out receives the decoded host with any port; on a bad escape, bad holds the sequence the
  // message quotes.
  if (!util::PercentDecode(host, out, util::PercentMode::kPlain, &bad)) {
    return fail(text, "invalid URL escape \"" + bad + "\"");
  }
  for (unsigned char c : host) {
    // The raw host is scanned, so a '%' passes here as part of an escape already checked above.
    if (c != '%' && badHostChar(c)) {
      return fail(text, "invalid character \"" + std::string(1, static_cast<char>(c)) + "\" in host name");
    }
  }
  return {};
}

}  // namespace

util::Error ParseUrl(std::string_view text, Url* out) {
  Url u;
  std::string_view rest = text;
  // The fragment goes first, at the first '#', so a '?' or "//" after it never counts as query or
  // authority.
  if (std::size_t h = rest.find('#'); h != std::string_view::npos) {
    std::string frag;
    if (!util::PercentDecode(rest.substr(h + 1), &frag)) return fail(text, "invalid URL escape");
    u.Fragment = frag;
    rest = rest.substr(0, h);
  }
  for (char c : rest) {
    unsigned char b = static_cast<unsigned char>(c);
    if (b < 0x20 || b == 0x7f) return fail(text, "net/url: invalid control character in URL");
  }
  // An empty text, or one that held only a fragment, gives an empty relative URL.
  if (rest.empty()) {
    *out = std::move(u);
    return {};
  }
  // Scheme: a letter, then letters, digits, '+', '-' or '.', ended by ':'.
  for (std::size_t i = 0; i < rest.size(); i++) {
    char c = rest[i];
    if (std::isalpha(static_cast<unsigned char>(c))) continue;
    if (std::isdigit(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.') {
      // A leading digit, '+', '-' or '.' means no scheme; "1a:b" then fails below as a colon in
      // the first path segment.
      if (i == 0) break;
      continue;
    }
    if (c == ':') {
      if (i == 0) return fail(text, "missing protocol scheme");
      for (char s : rest.substr(0, i)) u.Scheme.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(s))));
      rest = rest.substr(i + 1);
    }
    // Any other character ends the scan without a scheme, so "a/b:c" is a relative path.
    break;
  }
  if (std::size_t q = rest.find('?'); q != std::string_view::npos) {
    u.RawQuery = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  if (rest.empty() || rest[0] != '/') {
    if (!u.Scheme.empty()) {
      // With a scheme and no leading '/', the rest is opaque: "mailto:x@y" keeps "x@y" and has no
      // host or path.
      u.Opaque = std::string(rest);
      *out = std::move(u);
      return {};
    }
    std::size_t colon = rest.find(':');
    // Without a scheme, a colon before the first '/' is refused: "_x:y" fails, "./_x:y" passes.
    if (colon != std::string_view::npos && colon < rest.find('/')) {
      return fail(text, "first path segment in URL cannot contain colon");
    }
  }
  if ((!u.Scheme.empty() || rest.substr(0, 3) != "///") && rest.substr(0, 2) == "//") {
    std::string_view authority = rest.substr(2);
    std::size_t slash = authority.find('/');
    rest = slash == std::string_view::npos ? std::string_view() : authority.substr(slash);
    authority = authority.substr(0, slash == std::string_view::npos ? authority.size() : slash);
    std::string_view hostPart = authority;
    // The split is at the last '@', so "a@b@host" has user-info "a@b".
    if (std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
      std::string_view userinfo = authority.substr(0, at);
      hostPart = authority.substr(at + 1);
      if (!validUserinfo(userinfo)) return fail(text, "net/url: invalid userinfo");
      u.HasUserinfo = true;
      // The password is everything after the first colon: "u:p:q" gives user "u", password "p:q";
      // "u:" has an empty password that still counts as present.
      std::size_t colon = userinfo.find(':');
      std::string_view user = userinfo.substr(0, colon);
      if (!util::PercentDecode(user, &u.Username)) return fail(text, "invalid URL escape");
      if (colon != std::string_view::npos) {
        u.HasPassword = true;
        if (!util::PercentDecode(userinfo.substr(colon + 1), &u.Password)) return fail(text, "invalid URL escape");
      }
    }
    if (util::Error e = parseHost(text, hostPart, &u.Host)) return e;
  }
  if (!util::PercentDecode(rest, &u.Path)) return fail(text, "invalid URL escape");
  *out = std::move(u);
  return {};
}

std::string MaskUrlPassword(std::string_view text, std::string_view mask) {
  Url u;
  // A text that fails to parse or has no password comes back unchanged.
  if (ParseUrl(text, &u) || !u.HasPassword) return std::string(text);
  // The user-info is the part between "//" and the last '@' of the authority.
  std::size_t start = text.find("//");
  if (start == std::string_view::npos) return std::string(text);
  start += 2;
  std::size_t end = text.find_first_of("/?#", start);
  std::string_view authority = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
  std::size_t at = authority.rfind('@');
  std::size_t colon = authority.find(':');
  // A colon only after the '@' is a port, so there is nothing to mask.
  if (at == std::string_view::npos || colon == std::string_view::npos || colon > at) return std::string(text);
  std::string masked(text.substr(0, start + colon + 1));
  masked.append(mask);
  masked.append(text.substr(start + at));
  return masked;
}

std::vector<QueryPair> UrlQueryPairs(std::string_view text) {
  std::vector<QueryPair> out;
  const std::size_t hash = text.find('#');
  const std::string_view beforeHash = text.substr(0, hash);
  const std::size_t q = beforeHash.find('?');
  if (q == std::string_view::npos) return out;
  std::size_t start = q + 1;
  // The <= lets a final separator produce one empty pair, which is skipped like those from "&&".
  while (start <= beforeHash.size()) {
    std::size_t end = beforeHash.find_first_of("&;", start);
    if (end == std::string_view::npos) end = beforeHash.size();
    const std::string_view pair = beforeHash.substr(start, end - start);
    if (!pair.empty()) {
      QueryPair p;
      const std::size_t eq = pair.find('=');
      p.key = pair.substr(0, eq);
      if (eq != std::string_view::npos) {
        p.hasValue = true;
        p.value = pair.substr(eq + 1);
        // at counts from the start of text: "h?a=1&b=2" gives a at 4 and b at 8.
        p.at = start + eq + 1;
      }
      out.push_back(p);
    }
    start = end + 1;
  }
  return out;
}

std::string MaskUrlQuery(std::string_view text, std::string_view mask) {
  Url u;
  if (ParseUrl(text, &u)) return std::string(text);
  std::string out(text);
  const std::vector<QueryPair> pairs = UrlQueryPairs(text);
  // From the last pair back, so the positions of the earlier ones stay right.
  for (auto p = pairs.rbegin(); p != pairs.rend(); ++p) {
    // Values are masked as written, still percent-encoded; in "?a&b=", a has no '=' and b's value
    // is empty, so both stay.
    if (p->hasValue && !p->value.empty()) out.replace(p->at, p->value.size(), mask);
  }
  return out;
}

}  // namespace models
