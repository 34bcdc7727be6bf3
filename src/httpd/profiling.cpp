/*
 * Serves a few read-only text pages about the running process from /proc/self. StartPprof
 * registers three exact routes before the /debug/pprof/ prefix route. The router tries routes in
 * registration order, so those exact paths win, and index handles every other path under the
 * prefix: threads, heap and maps, or 404 for anything else. Every page goes through text, which
 * marks it as plain text that browsers must not sniff.
 */
#include "httpd/profiling.h"

#include <dirent.h>

#include "httpd/router.h"
#include "util/file.h"

namespace httpd {
namespace {

// The file's text; "" when it cannot be read.
std::string readFile(const std::string& path) {
  std::string text;
  if (util::ReadFile(path, &text)) text.clear();
  return text;
}

// "tid name" for every thread of the process.
std::string threadList() {
  std::string out;
  DIR* dir = ::opendir("/proc/self/task");
  if (dir == nullptr) return out;
  while (dirent* e = ::readdir(dir)) {
    // Skips the "." and ".." entries; each other entry is named by a thread id.
    if (e->d_name[0] == '.') continue;
    std::string comm = readFile(std::string("/proc/self/task/") + e->d_name + "/comm");
    out += std::string(e->d_name) + " " + comm;
    // When comm lacks a trailing newline (an unreadable file gives ""), one is added, so each
    // thread keeps its own line.
    if (out.back() != '\n') out += '\n';
  }
  ::closedir(dir);
  return out;
}

void text(ResponseWriter& w, const std::string& body) {
  w.Header().Set("Content-Type", "text/plain; charset=utf-8");
  w.Header().Set("X-Content-Type-Options", "nosniff");
  w.Write(body);
}

void index(ResponseWriter& w, Request& r) {
  // The prefix route guarantees the path starts with /debug/pprof/; the rest names the page:
  // "/debug/pprof/maps" gives "maps", "/debug/pprof/" gives "" for the index.
  std::string name = r.path.substr(std::string("/debug/pprof/").size());
  if (name == "threads") return text(w, threadList());
  if (name == "heap") return text(w, readFile("/proc/self/status"));
  if (name == "maps") return text(w, readFile("/proc/self/maps"));
  if (!name.empty()) return HttpError(w, "Unknown profile", 404);
  w.Header().Set("Content-Type", "text/html; charset=utf-8");
  w.Write(
      "<html><head><title>/debug/pprof/</title></head><body>\n"
      "<p>Profiles:</p>\n<ul>\n"
      "<li><a href=\"threads\">threads</a>: every thread of the process</li>\n"
      "<li><a href=\"heap\">heap</a>: memory use of the process</li>\n"
      "<li><a href=\"maps\">maps</a>: mapped memory regions</li>\n"
      "<li><a href=\"cmdline\">cmdline</a>: the command line</li>\n"
      "<li><a href=\"profile\">profile</a>: CPU times of the process</li>\n"
      "</ul>\n</body></html>\n");
}

}  // namespace

std::shared_ptr<HttpServer> StartPprof(const std::string& address) {
  auto router = std::make_shared<Router>();
  router->Handle("", "/debug/pprof/cmdline", [](ResponseWriter& w, Request&) {
    text(w, readFile("/proc/self/cmdline"));
  });
  router->Handle("", "/debug/pprof/profile", [](ResponseWriter& w, Request&) { text(w, readFile("/proc/self/stat")); });
  router->Handle("", "/debug/pprof/symbol", [](ResponseWriter& w, Request&) { text(w, "num_symbols: 0\n"); });
  router->HandlePrefix("", "/debug/pprof/", index);
  // With tracked off, the server runs no scan period and sets no deadlines on its connections.
  auto server = std::make_shared<HttpServer>(
      "pprof", [router](ResponseWriter& w, Request& r) { router->Serve(w, r); }, ServerOptions{.tracked = false});
  // A bind failure yields nullptr and, with quiet set, is not logged.
  if (server->ListenAndServe(address, true)) return nullptr;
  return server;
}

}  // namespace httpd
