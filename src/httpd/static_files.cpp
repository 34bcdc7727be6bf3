#include "httpd/static_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdlib>
#include <ctime>
#include <map>
#include <optional>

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
  const std::string lastModified = HttpTime(st.st_mtime);
  Headers& h = w.Header();
  h.Set("Last-Modified", lastModified);

  if (auto since = parseHttpTime(r.headers.Get("If-Modified-Since")); since && st.st_mtime <= *since) {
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
  std::string ifRange = r.headers.Get("If-Range");
  if (!rangeHeader.empty() && (ifRange.empty() || ifRange == lastModified)) {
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

  char buf[32 * 1024];
  std::uint64_t offset = range.start;
  std::uint64_t left = range.length;
  while (left > 0) {
    ssize_t n = ::pread(fd, buf, std::min<std::uint64_t>(sizeof buf, left), static_cast<off_t>(offset));
    if (n <= 0) break;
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
