#include "agent/sender.h"

#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include <curl/curl.h>

#include "util/log.h"

namespace agent {
namespace {

struct AddrInfoFree {
  void operator()(addrinfo* a) const { freeaddrinfo(a); }
};

// Opens a UDP socket connected to host:port, trying every address.
util::Error dialUdp(const std::string& host, int port, int* fd_out) {
  const std::string address = JoinHostPort(host, port);
  addrinfo hints{};
  hints.ai_socktype = SOCK_DGRAM;
  hints.ai_family = AF_UNSPEC;
  addrinfo* res = nullptr;
  const std::string service = std::to_string(port);
  int rc = getaddrinfo(host.c_str(), service.c_str(), &hints, &res);
  if (rc != 0) {
    std::string reason = rc == EAI_SYSTEM ? util::ErrnoText(errno) : gai_strerror(rc);
    return util::Error::Format("dial udp {}: lookup {}: {}", address, host, reason);
  }
  std::unique_ptr<addrinfo, AddrInfoFree> list(res);
  int last_errno = EADDRNOTAVAIL;
  for (addrinfo* a = res; a; a = a->ai_next) {
    int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) {
      last_errno = errno;
      continue;
    }
    if (::connect(fd, a->ai_addr, a->ai_addrlen) == 0) {
      *fd_out = fd;
      return {};
    }
    last_errno = errno;
    ::close(fd);
  }
  return util::Error::Format("dial udp {}: connect: {}", address, util::ErrnoText(last_errno));
}

size_t discardBody(char*, size_t size, size_t nmemb, void*) { return size * nmemb; }

// Keeps the reason phrase of the final status line ("HTTP/1.1 500 Internal Server Error").
size_t keepStatusLine(char* data, size_t size, size_t nmemb, void* user) {
  std::string_view line(data, size * nmemb);
  if (line.starts_with("HTTP/")) {
    auto* status = static_cast<std::string*>(user);
    std::size_t sp = line.find(' ');
    std::string_view rest = sp == std::string_view::npos ? std::string_view() : line.substr(sp + 1);
    while (!rest.empty() && (rest.back() == '\r' || rest.back() == '\n')) rest.remove_suffix(1);
    *status = std::string(rest);
  }
  return size * nmemb;
}

}  // namespace

std::string JoinHostPort(std::string_view host, int port) {
  if (host.find(':') != std::string_view::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

util::Error Sender::SendUdp(std::string_view bytes) const {
  int fd = -1;
  if (auto err = dialUdp(host_, metrics_port_, &fd)) {
    util::Logf("sendUdp: udp error: {}", err);
    return err;
  }
  ssize_t n;
  do {
    n = ::send(fd, bytes.data(), bytes.size(), 0);
  } while (n < 0 && errno == EINTR);
  ::close(fd);
  if (n < 0) n = 0;
  if (static_cast<std::size_t>(n) != bytes.size()) {
    util::Logf("sendUdp: partial send ({} of {})", n, bytes.size());
    return util::Error::New("partial send");
  }
  return {};
}

util::Error Sender::SendTcp(const std::string& json, std::string_view kind, bool accept404) const {
  const std::string url = fmt::format("http://{}/api/v1/agent/{}", JoinHostPort(host_, data_port_), kind);
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) {
    auto err = util::Error::New("unable to create HTTP client");
    util::Logf("sendTcp: unable to do HTTP POST: {}", err);
    return err;
  }
  char errbuf[CURL_ERROR_SIZE] = {0};
  std::string status_text;
  curl_slist* headers = nullptr;
  headers = curl_slist_append(headers, "Content-Type: application/json");
  headers = curl_slist_append(headers, "Connection: close");
  headers = curl_slist_append(headers, "Expect:");  // no 100-continue round trip for large bodies
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> header_list(headers, curl_slist_free_all);
  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http");
  curl_easy_setopt(c, CURLOPT_POST, 1L);
  curl_easy_setopt(c, CURLOPT_POSTFIELDS, json.data());
  curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(json.size()));
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(c, CURLOPT_FORBID_REUSE, 1L);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(report_timeout_.count()));
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, discardBody);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, keepStatusLine);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &status_text);
  CURLcode rc = curl_easy_perform(c);
  long code = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &code);
  std::string reason = errbuf[0] ? errbuf : curl_easy_strerror(rc);
  if (rc != CURLE_OK && code == 0) {
    auto err = util::Error::Format("Post \"{}\": {}", url, reason);
    util::Logf("sendTcp: unable to do HTTP POST: {}", err);
    return err;
  }
  if (code == 200 || (code == 404 && accept404)) {
    if (code == 404 && debug_) util::Logf("sendTcp: ignoring 404 on URL {}", url);
    if (rc != CURLE_OK) {
      auto err = util::Error::New(reason);
      util::Logf("sendTcp: error reading response: {}", err);
      return err;
    }
    return {};
  }
  if (status_text.empty()) status_text = std::to_string(code);
  util::Logf("sendTcp: HTTP POST failed with status: {}", status_text);
  return util::Error::New("HTTP POST failed: " + status_text);
}

}  // namespace agent
