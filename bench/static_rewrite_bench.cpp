// Static files rewritten in place while a real korvane-server serves them, as
// an install that copies over its files does: another process truncates the
// file and writes it again, round after round, while this one fetches it
// --fetches times on one keep-alive connection of the web UI port, keeping a
// second request on its way behind each (a client that pipelines, or any
// whose next request is there when a reply ends early). Each reply is sorted:
//   whole       the file, as long as promised;
//   promised    a complete reply of the file as it was mid-rewrite (its length
//               promised as such: shorter, an empty file, a 416);
//   cut         short of what its header promised, then the connection
//               closed (the client can tell it is incomplete);
//   misread     short of what it promised on a connection left open: the
//               bytes of the next reply read as the rest of its body, or a
//               status line that does not parse;
//   silent      a compressed reply complete as a stream but shorter than the
//               file its tag names (taken for the whole file);
//   stalled     no byte for 2 s (short of what it promised, the connection
//               left open: the client waits for the rest of a body that
//               will not come, or takes the next reply for it).
// Each of the files --files (below www/) is fetched in each mode of --modes:
// plain (GET), range (GET with "Range: bytes=1000-") and gzip (GET with
// "Accept-Encoding: gzip"). --piece B has the rewrite write B bytes at a
// time (0: the whole file in one write, as cp does); --pause-ms M waits M ms
// between rewrites (0: none). See bench/README.md.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <chrono>
#include <cstdio>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "../tests/httpd/http_client.h"
#include "flags.h"
#include "server_process.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Options {
  std::string server = std::string(KORVANE_BUILD_DIR) + "/src/server/korvane-server";
  std::string share = std::string(KORVANE_SOURCE_DIR) + "/share/korvane";
  int fetches = 2000;
  int piece = 0;
  int pauseMs = 2;
  std::string files = "js/korvane.js,js/graph.js";
  std::string modes = "plain,range,gzip";
  bool keep = false;
};

std::vector<std::string> splitList(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string item; std::getline(in, item, ',');) {
    if (!item.empty()) out.push_back(item);
  }
  return out;
}

enum class Outcome { kWhole, kPromised, kCut, kMisread, kSilent, kStalled };
constexpr const char* kOutcomeNames[] = {"whole", "promised", "cut", "misread", "silent", "stalled"};

// Rewrites path in place with content until killed: truncate, then write.
pid_t startRewriter(const std::string& path, const std::string& content, int piece, int pauseMs) {
  const pid_t pid = ::fork();
  if (pid != 0) return pid;
  const std::size_t step = piece > 0 ? static_cast<std::size_t>(piece) : content.size();
  for (;;) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
    if (fd < 0) ::_exit(1);
    for (std::size_t off = 0; off < content.size(); off += step) {
      const std::size_t n = std::min(step, content.size() - off);
      if (::write(fd, content.data() + off, n) != static_cast<ssize_t>(n)) ::_exit(1);
    }
    ::close(fd);
    if (pauseMs > 0) ::usleep(static_cast<useconds_t>(pauseMs) * 1000);
  }
}

// The file's size as its tag tells it (W/"<size hex>-..."); -1 when it does not parse.
long long taggedSize(const std::string& tag) {
  const std::size_t quote = tag.find('"');
  if (quote == std::string::npos) return -1;
  return std::strtoll(tag.c_str() + quote + 1, nullptr, 16);
}

// The bytes a gzip stream decodes to; false when the stream is not complete.
bool gunzip(const std::string& in, std::string* out) {
  z_stream zs{};
  if (inflateInit2(&zs, 15 + 16) != Z_OK) return false;
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  char buf[16384];
  int rc = Z_OK;
  while (rc == Z_OK) {
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof buf;
    rc = inflate(&zs, Z_NO_FLUSH);
    out->append(buf, sizeof buf - zs.avail_out);
    if (rc == Z_BUF_ERROR || (rc == Z_OK && zs.avail_in == 0 && zs.avail_out != 0)) break;
  }
  inflateEnd(&zs);
  return rc == Z_STREAM_END;
}

// One keep-alive connection reading replies in order.
class Conn {
 public:
  explicit Conn(int port) : port_(port) {}
  ~Conn() { close(); }
  bool Open() {
    close();
    fd_ = httpd::testing::Connect(port_);
    buf_.clear();
    eof_ = false;
    return fd_ >= 0;
  }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  bool Send(const std::string& request) { return httpd::testing::SendAll(fd_, request); }

  struct Got {
    bool stalled = false;
    bool badStatus = false;
    int status = 0;
    std::map<std::string, std::string> headers;
    std::string body;
    bool whole = false;  // as long as its framing says
    bool closed = false;  // the connection ended after it
  };

  Got Read() {
    Got g;
    std::size_t end;
    while ((end = buf_.find("\r\n\r\n")) == std::string::npos) {
      if (!more(&g)) {
        g.badStatus = !buf_.empty();
        return g;
      }
    }
    const std::string head = buf_.substr(0, end);
    buf_.erase(0, end + 4);
    if (head.rfind("HTTP/1.1 ", 0) != 0 || head.size() < 12) {
      g.badStatus = true;
      return g;
    }
    g.status = std::atoi(head.c_str() + 9);
    std::istringstream lines(head);
    std::string line;
    std::getline(lines, line);
    while (std::getline(lines, line)) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      const std::size_t colon = line.find(':');
      if (colon == std::string::npos) continue;
      std::string name = line.substr(0, colon);
      for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      g.headers[name] = line.substr(line.find_first_not_of(' ', colon + 1));
    }
    if (g.status == 304 || g.status == 204) {
      g.whole = true;
    } else if (g.headers.count("content-length")) {
      const std::size_t len = std::stoul(g.headers["content-length"]);
      while (buf_.size() < len && more(&g)) {
      }
      g.body = buf_.substr(0, len);
      buf_.erase(0, std::min(len, buf_.size()));
      g.whole = g.body.size() == len;
    } else if (g.headers["transfer-encoding"] == "chunked") {
      for (;;) {
        std::size_t e;
        while ((e = buf_.find("\r\n")) == std::string::npos) {
          if (!more(&g)) return g;
        }
        const std::size_t size = std::strtoul(buf_.c_str(), nullptr, 16);
        while (buf_.size() < e + 2 + size + 2) {
          if (!more(&g)) {
            g.body += buf_.substr(std::min(e + 2, buf_.size()));
            return g;
          }
        }
        g.body += buf_.substr(e + 2, size);
        buf_.erase(0, e + 2 + size + 2);
        if (size == 0) break;
      }
      g.whole = true;
    } else {
      while (more(&g)) {
      }
      g.body = buf_;
      buf_.clear();
      g.whole = true;
    }
    if (g.whole && !eof_) {
      // Closed right after it? (the next reply is on its way otherwise)
      pollfd p{fd_, POLLIN, 0};
      if (buf_.empty() && ::poll(&p, 1, 0) > 0) {
        char c;
        if (::recv(fd_, &c, 1, MSG_PEEK) <= 0) eof_ = true;
      }
    }
    g.closed = eof_;
    return g;
  }

 private:
  bool more(Got* g) {
    if (eof_) return false;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, 2000) <= 0) {
      g->stalled = true;
      return false;
    }
    char tmp[65536];
    const ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
    if (n <= 0) {
      eof_ = true;
      g->closed = true;
      return false;
    }
    buf_.append(tmp, static_cast<std::size_t>(n));
    return true;
  }

  const int port_;
  int fd_ = -1;
  std::string buf_;
  bool eof_ = false;
};

constexpr std::size_t kRangeFrom = 1000;

Outcome sort(const Conn::Got& g, const std::string& mode, const std::string& content) {
  if (g.stalled) return Outcome::kStalled;
  if (g.badStatus || g.status == 0) return Outcome::kMisread;
  if (!g.whole) return g.closed ? Outcome::kCut : Outcome::kMisread;
  if (g.status == 416) return Outcome::kPromised;
  std::string body = g.body;
  if (g.headers.count("content-encoding")) {
    std::string plain;
    if (!gunzip(g.body, &plain)) return g.closed ? Outcome::kCut : Outcome::kMisread;
    body = plain;
    const auto tag = g.headers.find("etag");
    const long long size = tag == g.headers.end() ? -1 : taggedSize(tag->second);
    if (size >= 0 && static_cast<long long>(body.size()) < size) return Outcome::kSilent;
  }
  const std::string want = mode == "range" && g.status == 206 ? content.substr(kRangeFrom) : content;
  if (body == want) return Outcome::kWhole;
  if (want.compare(0, body.size(), body) != 0) return Outcome::kMisread;  // not the file's bytes
  return Outcome::kPromised;
}

void run(const Options& o, bench::ServerProcess& server, const std::string& file, const std::string& mode) {
  const std::string path = (server.Root() / "usr/share/korvane/www" / file).string();
  const std::string content = korvane_test::ReadFile(path);
  std::string extra;
  if (mode == "range") extra = "Range: bytes=" + std::to_string(kRangeFrom) + "-\r\n";
  if (mode == "gzip") extra = "Accept-Encoding: gzip\r\n";
  const std::string request = httpd::testing::Get("/" + file, extra);

  const pid_t rewriter = startRewriter(path, content, o.piece, o.pauseMs);
  long counts[6] = {};
  int reconnects = 0;
  Conn conn(server.UiPort());
  bool open = false;
  int inFlight = 0;
  const auto start = Clock::now();
  for (int i = 0; i < o.fetches; ++i) {
    if (!open) {
      if (!conn.Open()) {
        std::cerr << "cannot connect\n";
        break;
      }
      open = true;
      inFlight = 0;
    }
    // Two requests on their way: the reply read, and the next one's.
    while (inFlight < 2) {
      conn.Send(request);
      ++inFlight;
    }
    const Conn::Got g = conn.Read();
    --inFlight;
    const Outcome out = sort(g, mode, content);
    ++counts[static_cast<int>(out)];
    if (out != Outcome::kWhole && out != Outcome::kPromised && out != Outcome::kSilent) {
      open = false;  // its framing is lost, or it was closed: a new connection
      ++reconnects;
    } else if (g.closed || (g.headers.count("connection") && g.headers.at("connection") == "close")) {
      open = false;
      ++reconnects;
    }
  }
  const double secs = std::chrono::duration<double>(Clock::now() - start).count();
  ::kill(rewriter, SIGKILL);
  ::waitpid(rewriter, nullptr, 0);
  korvane_test::WriteFile(path, content);

  std::printf("%-16s %-6s %5d fetches in %5.1f s:", file.c_str(), mode.c_str(), o.fetches, secs);
  for (int k = 0; k < 6; ++k) std::printf(" %s %ld", kOutcomeNames[k], counts[k]);
  std::printf("; %d new connections\n", reconnects);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  if (!bench::ParseFlags(argc, argv,
                         {{"--server", &o.server}, {"--share", &o.share}, {"--fetches", &o.fetches},
                          {"--piece", &o.piece}, {"--pause-ms", &o.pauseMs}, {"--files", &o.files}, {"--modes", &o.modes}, {"--keep", &o.keep}}) ||
      o.fetches <= 0 || o.piece < 0 || o.pauseMs < 0) {
    std::cerr << "usage: korvane_static_rewrite_bench [--fetches N] [--piece BYTES] [--pause-ms M] [--files js/a.js,...]\n"
                 "                                    [--modes plain,range,gzip] [--server PATH] [--share DIR] [--keep]\n";
    return 2;
  }
  ::signal(SIGPIPE, SIG_IGN);
  bench::ServerProcess server(o.server, o.share, "", o.keep, "korvane-static-bench");
  if (!server.Start()) return 1;
  for (const std::string& file : splitList(o.files)) {
    for (const std::string& mode : splitList(o.modes)) run(o, server, file, mode);
  }
  return server.Stop() ? 0 : 1;
}
