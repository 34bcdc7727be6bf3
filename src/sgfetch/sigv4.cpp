/*
 * Signs one request with AWS Signature Version 4. Sign adds X-Amz-Date and, when missing, Host to
 * a copy of the request. It has CanonicalRequest reduce that copy to canonical text, hashes the
 * result into the string to sign with the date scope, and signs it with the key SigningKey
 * derives. The Authorization header comes last and is not itself signed.
 */
#include "sgfetch/sigv4.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <cctype>
#include <ctime>
#include <map>
#include <vector>

#include <fmt/format.h>

#include "models/url.h"
#include "util/percent.h"

namespace sgfetch::sigv4 {
namespace {

constexpr std::string_view kAlgorithm = "AWS4-HMAC-SHA256";

// Returns raw digest bytes (32 for SHA-256); Hex gives the text form where one is needed.
std::string sha256(std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), out, &n, EVP_sha256(), nullptr);
  return std::string(reinterpret_cast<const char*>(out), n);
}

std::string hmacSha256(std::string_view key, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
       data.size(), out, &n);
  return std::string(reinterpret_cast<const char*>(out), n);
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool sameName(std::string_view a, std::string_view b) { return lower(a) == lower(b); }

// The value trimmed, every inner run of blanks and tabs made one blank.
std::string canonicalValue(std::string_view v) {
  std::string out;
  bool blank = false;
  for (char c : v) {
    if (c == ' ' || c == '\t') {
      // A blank only marks a pending space, written before the next other character, so leading
      // blanks (out still empty) and trailing ones vanish: "  a \t b  " gives "a b".
      blank = !out.empty();
      continue;
    }
    if (blank) out += ' ';
    blank = false;
    out += c;
  }
  return out;
}

std::string canonicalPath(const std::string& decoded) {
  // Each segment between slashes is encoded on its own and the slashes kept; when no slash is
  // left, slash - start exceeds the length and substr takes the rest.
  if (decoded.empty()) return "/";
  std::string out;
  std::size_t start = 0;
  for (;;) {
    const std::size_t slash = decoded.find('/', start);
    out += util::PercentEncode(std::string_view(decoded).substr(start, slash - start));
    if (slash == std::string::npos) break;
    out += '/';
    start = slash + 1;
  }
  return out;
}

std::pair<std::string, util::Error> canonicalQuery(std::string_view raw) {
  util::QueryValues query;
  std::string bad;
  // Parsing decodes the query, so re-encoding yields one spelling whatever escapes the URL used;
  // each value of a repeated name becomes its own pair, sorted by encoded name, then value.
  if (util::ParseQuery(raw, &query, util::kUrlQuerySeparators, &bad)) {
    return {"", util::Error::Format("invalid URL escape \"{}\" in the query", bad)};
  }
  std::vector<std::pair<std::string, std::string>> params;
  for (const auto& [name, values] : query) {
    for (const std::string& value : values) params.emplace_back(util::PercentEncode(name), util::PercentEncode(value));
  }
  std::sort(params.begin(), params.end());
  std::string out;
  for (const auto& [name, value] : params) {
    if (!out.empty()) out += '&';
    out += name + '=' + value;
  }
  return {out, {}};
}

// The Host header for a parsed URL: its host, with the port unless it is the
// scheme's default.
std::string hostHeader(const models::Url& u) {
  // For https, host "h:443" gives "h" while "h:8443" stays; a host that is only the suffix is kept
  // as it is.
  const std::string defaultPort = u.Scheme == "https" ? ":443" : u.Scheme == "http" ? ":80" : "";
  if (!defaultPort.empty() && u.Host.size() > defaultPort.size() &&
      u.Host.compare(u.Host.size() - defaultPort.size(), defaultPort.size(), defaultPort) == 0) {
    return u.Host.substr(0, u.Host.size() - defaultPort.size());
  }
  return u.Host;
}

void removeHeader(util::http::Request* req, std::string_view name) {
  std::erase_if(req->headers, [&](const util::http::Header& h) { return sameName(h.first, name); });
}

}  // namespace

// Each byte becomes two lowercase digits, high half first: 0x0A gives "0a".
std::string Hex(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
  return out;
}

std::string AmzDate(std::chrono::system_clock::time_point at) {
  // to_time_t drops the fraction of a second and gmtime_r gives UTC, so the text has the form
  // YYYYMMDDTHHMMSSZ.
  const std::time_t t = std::chrono::system_clock::to_time_t(at);
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%dT%H%M%SZ", &tm);
  return buf;
}

std::string SigningKey(std::string_view secret, std::string_view date, std::string_view region,
                       std::string_view service) {
  // Each HMAC's output keys the next, starting from "AWS4" joined to the secret, so the key binds
  // date, region and service in that order.
  std::string k = hmacSha256("AWS4" + std::string(secret), date);
  k = hmacSha256(k, region);
  k = hmacSha256(k, service);
  return hmacSha256(k, "aws4_request");
}

std::pair<std::string, util::Error> CanonicalRequest(const util::http::Request& req, std::string* signedHeaders) {
  models::Url u;
  if (util::Error e = models::ParseUrl(req.url, &u)) return {"", e};
  auto [query, err] = canonicalQuery(u.RawQuery);
  if (err) return {"", err};

  std::map<std::string, std::string> headers;  // sorted by lower-case name
  for (const auto& [name, value] : req.headers) {
    // Lowered names make the map sort and merge headers case-insensitively; a name seen twice gets
    // its values joined by commas in the request's order.
    std::string& joined = headers[lower(name)];
    if (!joined.empty()) joined += ',';
    joined += canonicalValue(value);
  }
  std::string canonicalHeaders;
  signedHeaders->clear();
  for (const auto& [name, value] : headers) {
    canonicalHeaders += name + ':' + value + '\n';
    if (!signedHeaders->empty()) *signedHeaders += ';';
    *signedHeaders += name;
  }
  // Each header line already ends in '\n', so the next newline of the format leaves a blank line
  // before the signed-header list.
  return {fmt::format("{}\n{}\n{}\n{}\n{}\n{}", req.method, canonicalPath(u.Path), query, canonicalHeaders,
                      *signedHeaders, Hex(sha256(req.body))),
          {}};
}

util::Error Sign(util::http::Request* req, const Credentials& creds, std::string_view region,
                 std::string_view service, std::chrono::system_clock::time_point at) {
  models::Url u;
  if (util::Error e = models::ParseUrl(req->url, &u)) return e;
  // Work happens on a copy, so on any error *req stays as it came; older Authorization and
  // X-Amz-Date headers are dropped so a request can be signed again without stale values entering
  // the signature.
  util::http::Request signing = *req;
  removeHeader(&signing, "Authorization");
  removeHeader(&signing, "X-Amz-Date");
  const std::string amzDate = AmzDate(at);
  signing.headers.emplace_back("X-Amz-Date", amzDate);
  if (std::none_of(signing.headers.begin(), signing.headers.end(),
                   [](const util::http::Header& h) { return sameName(h.first, "Host"); })) {
    signing.headers.emplace(signing.headers.begin(), "Host", hostHeader(u));
  }

  std::string signedHeaders;
  auto [canonical, err] = CanonicalRequest(signing, &signedHeaders);
  if (err) return err;
  // The first 8 characters of X-Amz-Date are its date part, shared by the scope and the signing
  // key.
  const std::string date = amzDate.substr(0, 8);
  const std::string scope = fmt::format("{}/{}/{}/aws4_request", date, region, service);
  const std::string toSign = fmt::format("{}\n{}\n{}\n{}", kAlgorithm, amzDate, scope, Hex(sha256(canonical)));
  const std::string signature = Hex(hmacSha256(SigningKey(creds.SecretAccessKey, date, region, service), toSign));
  signing.headers.emplace_back("Authorization", fmt::format("{} Credential={}/{}, SignedHeaders={}, Signature={}",
                                                            kAlgorithm, creds.AccessKeyId, scope, signedHeaders,
                                                            signature));
  *req = std::move(signing);
  return {};
}

}  // namespace sgfetch::sigv4
