/*
 * Makes HTTP/1.1 requests through libcurl easy handles. Client runs each request on a fresh
 * connection that is closed afterwards; Session keeps a libcurl share of connections so its
 * requests can reuse them. Both go through perform, which checks the method, URL and headers, sets
 * the handle's options, and fills the Response through the onHeader and onBody callbacks, which
 * share a Transfer with it. Every failure becomes an error naming the operation and the URL
 * without user-info. GlobalInit must have succeeded before requests are made.
 */
#include "util/http_client.h"

#include <algorithm>
#include <cctype>
#include <memory>
#include <mutex>

#include <curl/curl.h>
#include <openssl/crypto.h>

namespace util::http {
namespace {

using Clock = std::chrono::steady_clock;

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// A method or header name must be a non-empty run of HTTP token characters: letters, digits and
// the listed signs.
bool isToken(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char c : s) {
    if (std::isalnum(c)) continue;
    if (std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) == std::string_view::npos) return false;
  }
  return true;
}

bool isFieldValue(std::string_view s) {
  // The set is built with an explicit length of 3 so that it contains the NUL; a plain literal
  // would end before it.
  return s.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

// "GET" -> "Get", as error texts name the operation.
std::string opName(std::string_view method) {
  std::string op = lower(method);
  if (!op.empty()) op[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(op[0])));
  return op;
}

std::string trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return std::string(s);
}

// The raw user-info of url ("user:pass"), empty when it has none.
std::string_view userinfoOf(std::string_view url) {
  std::size_t start = url.find("//");
  if (start == std::string_view::npos) return {};
  start += 2;
  std::size_t end = url.find_first_of("/?#", start);
  std::string_view authority = url.substr(start, end == std::string_view::npos ? url.npos : end - start);
  std::size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return {};
  return authority.substr(0, at);
}

void replaceAll(std::string* s, std::string_view what, std::string_view with) {
  if (what.empty()) return;
  // The search resumes after the inserted text, so a replacement that contains the searched text
  // cannot loop; an empty search text returns at once.
  for (std::size_t pos = 0; (pos = s->find(what, pos)) != std::string::npos; pos += with.size()) {
    s->replace(pos, what.size(), with);
  }
}

// State shared by perform and the two callbacks through libcurl's user pointer; too_long tells
// perform why a write callback stopped the transfer.
struct Transfer {
  Response* out;
  std::size_t max_body;
  bool discard;
  bool cut;  // a longer body is cut to max_body, not an error
  bool too_long = false;
  Clock::time_point start;
};

size_t onBody(char* data, size_t size, size_t nmemb, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t n = size * nmemb;
  try {
    // The size limit applies only when the body is kept. With cut, max_body 10, 8 bytes held and a
    // 5-byte chunk, 2 bytes are appended and the transfer stops.
    if (t->out->body_bytes + n > t->max_body && !t->discard) {
      if (t->cut) {
        const std::size_t room = t->max_body - t->out->body_bytes;
        t->out->body.append(data, room);
        t->out->body_bytes += room;
      }
      t->too_long = true;
      // Returning anything other than n makes libcurl abort the transfer.
      return 0;  // ends the transfer with CURLE_WRITE_ERROR
    }
    t->out->body_bytes += n;
    if (!t->discard) t->out->body.append(data, n);
  } catch (...) {
    return 0;
  }
  return n;
}

size_t onHeader(char* data, size_t size, size_t nmemb, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t n = size * nmemb;
  try {
    std::string_view line(data, n);
    // libcurl calls this once for each header line, CRLF included; a status line "HTTP/1.1 200 OK"
    // gives the status text "200 OK".
    if (line.rfind("HTTP/", 0) == 0) {
      // A new response begins (an interim 1xx or one before a redirect was
      // not the last): only the last one's status and headers are kept.
      t->out->headers.clear();
      std::size_t sp = line.find(' ');
      t->out->status_text = sp == std::string_view::npos ? std::string() : trim(line.substr(sp + 1));
    } else if (trim(line).empty()) {
      // The blank line ends a header block; the time is overwritten for each block, so the last
      // response's time remains.
      t->out->header_time = Clock::now() - t->start;
    } else if (std::size_t colon = line.find(':'); colon != std::string_view::npos) {
      // Lines without a colon are ignored, and repeated names are kept in order.
      t->out->headers.emplace_back(trim(line.substr(0, colon)), trim(line.substr(colon + 1)));
    }
  } catch (...) {
    return 0;
  }
  return n;
}

using EasyPtr = std::unique_ptr<CURL, decltype(&curl_easy_cleanup)>;
using ListPtr = std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)>;
using UrlPtr = std::unique_ptr<CURLU, decltype(&curl_url_cleanup)>;

// Header names are compared case-insensitively.
bool hasHeader(const std::vector<Header>& headers, std::string_view name) {
  const std::string want = lower(name);
  return std::any_of(headers.begin(), headers.end(), [&](const Header& h) { return lower(h.first) == want; });
}

// Checks the URL and returns it as libcurl should request it.
util::Error checkUrl(const std::string& url, std::string* normalized) {
  UrlPtr u(curl_url(), curl_url_cleanup);
  if (!u) return util::Error::New("out of memory");
  // CURLU_NON_SUPPORT_SCHEME lets other schemes parse, so they get the specific message below
  // rather than a parse error.
  CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME);
  if (rc != CURLUE_OK) return util::Error::New(curl_url_strerror(rc));
  char* scheme = nullptr;
  if (curl_url_get(u.get(), CURLUPART_SCHEME, &scheme, 0) != CURLUE_OK) {
    return util::Error::New("missing protocol scheme");
  }
  std::string s = lower(scheme);
  curl_free(scheme);
  if (s != "http" && s != "https") return util::Error::Format("unsupported protocol scheme \"{}\"", s);
  char* full = nullptr;
  if (curl_url_get(u.get(), CURLUPART_URL, &full, 0) != CURLUE_OK) return util::Error::New("bad URL");
  *normalized = full;
  curl_free(full);
  return {};
}

// One request on a handle of its own; with share (a CURLSH*) it takes and
// leaves its connection in that cache and adds no "Connection: close".
util::Error perform(const ClientOptions& opts, const Request& req, Response* out, void* share);

}  // namespace

util::Error GlobalInit() {
  static std::once_flag once;
  static CURLcode rc = CURLE_OK;
  // curl_global_init runs once; later calls return the first result, including its failure.
  std::call_once(once, [] { rc = curl_global_init(CURL_GLOBAL_DEFAULT); });
  if (rc != CURLE_OK) return util::Error::Format("curl_global_init: {}", curl_easy_strerror(rc));
  return {};
}

// Frees the calling thread's OpenSSL state.
void ReleaseThreadState() { OPENSSL_thread_stop(); }

std::string RedactUrl(std::string_view url) {
  std::string_view info = userinfoOf(url);
  if (info.empty() && url.find("//@") == std::string_view::npos) return std::string(url);
  std::size_t start = url.find("//") + 2;
  // Searching from the end of the user-info finds the '@' that closes it.
  std::size_t at = url.find('@', start + info.size());
  std::string out(url.substr(0, start));
  out.append(url.substr(at + 1));
  return out;
}

util::Error Client::Get(const std::string& url, Response* out) const {
  Request req;
  req.url = url;
  return Do(req, out);
}

util::Error Client::Do(const Request& req, Response* out) const { return perform(opts_, req, out, nullptr); }

Session::Session(ClientOptions opts) : opts_(std::move(opts)) {
  CURLSH* share = curl_share_init();
  // Only connections are shared. When curl_share_init fails, share_ stays null and Do behaves like
  // Client.
  if (share) curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
  share_ = share;
}

Session::~Session() {
  // Closes the connections still kept; no handle uses the share any more.
  if (share_) curl_share_cleanup(static_cast<CURLSH*>(share_));
}

util::Error Session::Do(const Request& req, Response* out) {
  // Without its connection cache a session still works, one connection a request.
  return perform(opts_, req, out, share_);
}

namespace {

util::Error perform(const ClientOptions& opts, const Request& req, Response* out, void* share) {
  *out = Response{};
  const std::string shown = RedactUrl(req.url);
  // Every failure below is written the same way and never shows user-info.
  auto fail = [&](std::string text) {
    replaceAll(&text, userinfoOf(req.url), "");
    if (req.password.size() >= 3) replaceAll(&text, req.password, "****");
    return util::Error::Format("{} \"{}\": {}", opName(req.method), shown, text);
  };

  if (!isToken(req.method)) return fail(fmt::format("invalid method \"{}\"", req.method));
  std::string url;
  if (util::Error e = checkUrl(req.url, &url)) return fail(e.Message());

  curl_slist* raw_headers = nullptr;
  ListPtr headers(nullptr, curl_slist_free_all);
  auto add_line = [&](const std::string& line) {
    curl_slist* next = curl_slist_append(raw_headers, line.c_str());
    if (next == nullptr) return false;
    raw_headers = next;
    // libcurl returns the same head after the first append, and reset would free a list whose old
    // pointer equals the new one, so ownership is released first; when an append fails, the
    // existing list stays owned.
    headers.release();
    headers.reset(raw_headers);
    return true;
  };
  for (const auto& [name, value] : req.headers) {
    if (!isToken(name)) return fail(fmt::format("invalid header field name \"{}\"", name));
    if (!isFieldValue(value)) return fail(fmt::format("invalid header field value for \"{}\"", name));
    // "Name;" is libcurl's way of sending a header with an empty value.
    if (!add_line(value.empty() ? name + ";" : name + ": " + value)) return fail("out of memory");
  }
  // HEAD never sends a body; an empty body is sent only when send_empty_body asks for it.
  const bool with_body = req.method != "HEAD" && (!req.body.empty() || req.send_empty_body);
  // Without a share, connections are never reused, so the server is told to close; a caller's own
  // Connection header wins.
  if (!share && !hasHeader(req.headers, "Connection")) add_line("Connection: close");
  // An empty "Expect:" suppresses libcurl's Expect: 100-continue, and an empty "Content-Type:"
  // suppresses the form content type libcurl adds with POSTFIELDS.
  if (!hasHeader(req.headers, "Expect")) add_line("Expect:");
  if (with_body && !hasHeader(req.headers, "Content-Type")) add_line("Content-Type:");

  EasyPtr easy(curl_easy_init(), curl_easy_cleanup);
  if (!easy) return fail("cannot create a libcurl handle");
  CURL* c = easy.get();
  char errbuf[CURL_ERROR_SIZE] = {0};
  // start is the time header_time is measured from.
  Transfer t{out, opts.max_body, req.discard_body, opts.cut_long_body, false, Clock::now()};

  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  // libcurl must not use signals for timeouts, as requests run on many threads.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  // An empty proxy and "*" for no-proxy make libcurl ignore proxy environment variables.
  curl_easy_setopt(c, CURLOPT_PROXY, "");
  curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(c, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
  if (share) curl_easy_setopt(c, CURLOPT_SHARE, static_cast<CURLSH*>(share));
  else curl_easy_setopt(c, CURLOPT_FORBID_REUSE, 1L);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(opts.timeout.count()));
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(opts.connect_timeout.count()));
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, opts.follow_redirects ? 1L : 0L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, opts.max_redirects);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, opts.verify_tls ? 1L : 0L);
  // Host verification level 2 requires the certificate name to match the host.
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, opts.verify_tls ? 2L : 0L);
  if (!opts.ca_file.empty()) {
    curl_easy_setopt(c, CURLOPT_CAINFO, opts.ca_file.c_str());
    // With a CA file, the default CA directory is dropped so that only that file is trusted.
    curl_easy_setopt(c, CURLOPT_CAPATH, nullptr);
  }
  if (!opts.unix_socket.empty()) curl_easy_setopt(c, CURLOPT_UNIX_SOCKET_PATH, opts.unix_socket.c_str());
  if (!req.user.empty()) {
    curl_easy_setopt(c, CURLOPT_HTTPAUTH, CURLAUTH_BASIC);
    curl_easy_setopt(c, CURLOPT_USERNAME, req.user.c_str());
    curl_easy_setopt(c, CURLOPT_PASSWORD, req.password.c_str());
  }
  if (req.method == "HEAD") {
    curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
  } else {
    if (with_body) {
      curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
      curl_easy_setopt(c, CURLOPT_POSTFIELDS, req.body.data());
    }
    // POSTFIELDS would make libcurl send POST, so any other method, and GET with a body, is set
    // explicitly.
    if (req.method != "GET" || with_body) curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  }
  if (raw_headers) curl_easy_setopt(c, CURLOPT_HTTPHEADER, raw_headers);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &t);

  const CURLcode rc = curl_easy_perform(c);
  // The status stays 0 when no response arrived.
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &out->status);
  char* effective = nullptr;
  if (curl_easy_getinfo(c, CURLINFO_EFFECTIVE_URL, &effective) == CURLE_OK && effective) {
    // After redirects, this is the last URL requested, without user-info.
    out->final_url = RedactUrl(effective);
  }
  // A body cut to max_body counts as success even though the transfer was aborted.
  if (rc == CURLE_OK || (t.too_long && t.cut)) return {};
  if (t.too_long) return fail(fmt::format("response body longer than {} bytes", opts.max_body));
  // libcurl's detailed message is preferred over the generic text for the code.
  return fail(errbuf[0] ? trim(errbuf) : std::string(curl_easy_strerror(rc)));
}

}  // namespace

}  // namespace util::http
