#include "httpd/static_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <map>
#include <optional>
#include <string_view>

#include "httpd/router.h"
#include "util/strconv.h"

namespace httpd {
namespace {

const std::map<std::string, std::string>& mimeTypes() {
  static const auto* table = new std::map<std::string, std::string>{
      {".css", "text/css; charset=utf-8"},
      {".csv", "text/csv; charset=utf-8"},
      {".eot", "application/vnd.ms-fontobject"},
      {".gif", "image/gif"},
      {".htm", "text/html; charset=utf-8"},
      {".html", "text/html; charset=utf-8"},
      {".ico", "image/vnd.microsoft.icon"},
      {".jpeg", "image/jpeg"},
      {".jpg", "image/jpeg"},
      {".js", "text/javascript; charset=utf-8"},
      {".json", "application/json"},
      {".map", "application/json"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".otf", "font/otf"},
      {".pdf", "application/pdf"},
      {".png", "image/png"},
      {".svg", "image/svg+xml"},
      {".ttf", "font/ttf"},
      {".txt", "text/plain; charset=utf-8"},
      {".wasm", "application/wasm"},
      {".webp", "image/webp"},
      {".woff", "font/woff"},
      {".woff2", "font/woff2"},
      {".xml", "text/xml; charset=utf-8"},
  };
  return *table;
}

std::optional<std::time_t> parseHttpTime(const std::string& text) {
  for (const char* fmt : {"%a, %d %b %Y %H:%M:%S GMT", "%A, %d-%b-%y %H:%M:%S GMT", "%a %b %e %H:%M:%S %Y"}) {
    std::tm tm{};
    const char* end = strptime(text.c_str(), fmt, &tm);
    if (end != nullptr && *end == '\0') return timegm(&tm);
  }
  return std::nullopt;
}

struct byteRange {
  std::uint64_t start = 0;
  std::uint64_t length = 0;
};

enum class rangeResult { kWhole, kOne, kUnsatisfiable };

// Parses a Range header for a file of size bytes. Several ranges, or a header
// that does not parse, are answered with the whole file.
rangeResult parseRange(const std::string& header, std::uint64_t size, byteRange* out) {
  if (header.rfind("bytes=", 0) != 0) return rangeResult::kWhole;
  std::string ranges = header.substr(6);
  ranges.erase(std::remove_if(ranges.begin(), ranges.end(), [](char c) { return c == ' ' || c == '\t'; }), ranges.end());
  if (ranges.empty() || ranges.find(',') != std::string::npos) return rangeResult::kWhole;
  std::size_t dash = ranges.find('-');
  if (dash == std::string::npos) return rangeResult::kWhole;
  std::string first = ranges.substr(0, dash);
  std::string last = ranges.substr(dash + 1);
  std::uint64_t a = 0;
  std::uint64_t b = 0;
  if (first.empty()) {  // the last b bytes
    if (last.empty() || util::ParseUint(last, &b)) return rangeResult::kWhole;
    if (b == 0 || size == 0) return rangeResult::kUnsatisfiable;
    if (b > size) b = size;
    *out = {size - b, b};
    return rangeResult::kOne;
  }
  if (util::ParseUint(first, &a)) return rangeResult::kWhole;
  if (a >= size) return rangeResult::kUnsatisfiable;
  std::uint64_t end = size - 1;
  if (!last.empty()) {
    if (util::ParseUint(last, &b) || b < a) return rangeResult::kWhole;
    end = std::min(b, size - 1);
  }
  *out = {a, end - a + 1};
  return rangeResult::kOne;
}

// The entity tag of a file: its size and modification time to the
// nanosecond, and a digest of where it lies (device, inode) and when it last
// changed in any way (ctime), which an install cannot carry over from the
// file it replaced (it keeps the source's mtime, which may be older than
// that of the file a browser holds). The digest keeps the inode to itself.
std::string entityTag(const struct stat& st) {
  std::uint64_t digest = 14695981039346656037ull;  // FNV-1a
  const std::uint64_t where[] = {static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
                                 static_cast<std::uint64_t>(st.st_ctim.tv_sec),
                                 static_cast<std::uint64_t>(st.st_ctim.tv_nsec)};
  for (std::uint64_t v : where) {
    for (int i = 0; i < 8; ++i, v >>= 8) digest = (digest ^ (v & 0xff)) * 1099511628211ull;
  }
  char buf[96];
  std::snprintf(buf, sizeof buf, "\"%llx-%llx.%lx-%016llx\"", static_cast<unsigned long long>(st.st_size),
                static_cast<unsigned long long>(st.st_mtim.tv_sec), static_cast<long>(st.st_mtim.tv_nsec),
                static_cast<unsigned long long>(digest));
  return buf;
}

// Whether an If-None-Match value ("*" or a list of entity tags) names tag,
// compared as weak tags are (the W/ of either ignored).
bool noneMatchNames(std::string_view list, std::string_view tag) {
  auto skip = [&] {
    while (!list.empty() && (list.front() == ' ' || list.front() == '\t' || list.front() == ',')) {
      list.remove_prefix(1);
    }
  };
  skip();
  if (list == "*") return true;
  while (!list.empty()) {
    if (list.rfind("W/", 0) == 0) list.remove_prefix(2);
    if (list.empty() || list.front() != '"') return false;  // not a list of tags
    const std::size_t close = list.find('"', 1);
    if (close == std::string_view::npos) return false;
    if (list.substr(0, close + 1) == tag) return true;
    list.remove_prefix(close + 1);
    skip();
  }
  return false;
}

// Whether a range is served under an If-Range value (none: it is): an
// entity tag compared strongly (a weak one never matches), or the file's date.
bool rangeStillValid(const std::string& ifRange, std::string_view tag, std::time_t mtime) {
  if (ifRange.empty()) return true;
  if (ifRange.front() == '"' || ifRange.rfind("W/", 0) == 0) return ifRange == tag;
  const std::optional<std::time_t> date = parseHttpTime(ifRange);
  return date && *date == mtime;
}

bool insideRoot(const std::string& root, const std::string& file) {
  char rootReal[PATH_MAX];
  char fileReal[PATH_MAX];
  if (::realpath(root.c_str(), rootReal) == nullptr || ::realpath(file.c_str(), fileReal) == nullptr) return false;
  std::string r(rootReal);
  std::string f(fileReal);
  if (r == "/") return true;
  return f.size() > r.size() && f.compare(0, r.size(), r) == 0 && f[r.size()] == '/';
}

// Serves the file at root + name (name rooted and clean).
void serveFile(ResponseWriter& w, Request& r, const std::string& root, const std::string& name) {
  const std::string full = root + name;
  if (name.find('\0') != std::string::npos || !insideRoot(root, full)) return NotFound(w, r);
  int fd = ::open(full.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return NotFound(w, r);
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return NotFound(w, r);
  }
  const std::uint64_t size = static_cast<std::uint64_t>(st.st_size);
  const std::string tag = entityTag(st);
  Headers& h = w.Header();
  // Kept, but checked with the server on every use: a page loads the
  // scripts and style sheets of the install it was built by.
  h.Set("Cache-Control", "no-cache");
  h.Set("ETag", tag);
  h.Set("Last-Modified", HttpTime(st.st_mtime));

  // The file is the one the client holds only when its tag is the same; a
  // client that sends no tag only when its date is the file's (an install
  // may bring a file older than the one replaced).
  bool same = false;
  if (r.headers.Has("If-None-Match")) {
    same = noneMatchNames(r.headers.Get("If-None-Match"), tag);
  } else if (auto since = parseHttpTime(r.headers.Get("If-Modified-Since"))) {
    same = st.st_mtime == *since;
  }
  if (same) {
    ::close(fd);
    w.WriteHeader(304);
    return;
  }

  std::string type = ContentTypeByName(name);
  if (type.empty()) {
    char head[512];
    ssize_t n = ::pread(fd, head, sizeof head, 0);
    type = DetectContentType(std::string_view(head, n > 0 ? static_cast<std::size_t>(n) : 0));
  }
  h.Set("Content-Type", type);
  h.Set("Accept-Ranges", "bytes");

  byteRange range{0, size};
  int status = 200;
  std::string rangeHeader = r.headers.Get("Range");
  if (!rangeHeader.empty() && rangeStillValid(r.headers.Get("If-Range"), tag, st.st_mtime)) {
    switch (parseRange(rangeHeader, size, &range)) {
      case rangeResult::kUnsatisfiable:
        ::close(fd);
        h.Set("Content-Range", "bytes */" + std::to_string(size));
        HttpError(w, "invalid range: failed to overlap", 416);
        return;
      case rangeResult::kOne:
        status = 206;
        h.Set("Content-Range", "bytes " + std::to_string(range.start) + "-" +
                                   std::to_string(range.start + range.length - 1) + "/" + std::to_string(size));
        break;
      case rangeResult::kWhole:
        range = {0, size};
        break;
    }
  }
  h.Set("Content-Length", std::to_string(range.length));
  w.WriteHeader(status);

  // No more than the length promised, though the file may have grown since;
  // a file that ends before it (rewritten in place while it is sent) cuts the
  // reply short, so that the client never reads what follows on its
  // connection as the rest of this body.
  char buf[32 * 1024];
  std::uint64_t offset = range.start;
  std::uint64_t left = range.length;
  while (left > 0) {
    ssize_t n = ::pread(fd, buf, std::min<std::uint64_t>(sizeof buf, left), static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      w.CutShort();
      break;
    }
    if (w.Write(std::string_view(buf, static_cast<std::size_t>(n))).err) break;
    offset += static_cast<std::uint64_t>(n);
    left -= static_cast<std::uint64_t>(n);
  }
  ::close(fd);
}

}  // namespace

std::string ContentTypeByName(const std::string& name) {
  std::size_t slash = name.rfind('/');
  std::size_t dot = name.rfind('.');
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return {};
  std::string ext = name.substr(dot);
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
  auto it = mimeTypes().find(ext);
  return it == mimeTypes().end() ? std::string() : it->second;
}

Handler FileServerDir(std::string folder, std::string prefix) {
  return [folder = std::move(folder), prefix = std::move(prefix)](ResponseWriter& w, Request& r) {
    if (r.path.compare(0, prefix.size(), prefix) != 0) return NotFound(w, r);
    std::string name = CleanPath("/" + r.path.substr(prefix.size()));
    if (name == "/" || name.back() == '/') return NotFound(w, r);  // no directory listing
    serveFile(w, r, folder, name);
  };
}

Handler FileServerFile(std::string file) {
  return [file = std::move(file)](ResponseWriter& w, Request& r) {
    std::size_t slash = file.rfind('/');
    std::string dir = slash == std::string::npos ? "." : file.substr(0, slash);
    std::string name = slash == std::string::npos ? "/" + file : file.substr(slash);
    serveFile(w, r, dir, name);
  };
}

}  // namespace httpd
