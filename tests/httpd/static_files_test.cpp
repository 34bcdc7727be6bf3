#include "httpd/static_files.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdio>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "../common/temp_tree.h"
#include "../common/wait.h"
#include "http_client.h"
#include "httpd/compression.h"
#include "httpd/server.h"
#include "recorder.h"

namespace httpd {
namespace {

using testing::ClosedByPeer;
using testing::Connect;
using testing::Get;
using testing::MakeRequest;
using testing::ReadMore;
using testing::ReadReply;
using testing::Recorder;
using testing::Reply;
using testing::SendAll;

constexpr std::time_t kDay = 24 * 3600;
// When the first install's files were made: 2024-03-01 12:00:00 UTC.
constexpr std::time_t kInstalled = 1709294400;

// A folder of scripts served under /js/ (through the compression of the web
// UI server) and one file served alone, as the web UI routes serve them.
class StaticFilesTest : public ::testing::Test {
 protected:
  void SetUp() override { install("js/app.js", "function korvane() { return 1; }\n", {kInstalled, 0}); }

  // Writes the file in place and gives it the modification time mtime, as
  // an install does (it keeps the time of the source file).
  void install(const std::string& rel, const std::string& content, timespec mtime) {
    tree_.Write(rel, content);
    const timespec times[2] = {mtime, mtime};
    ASSERT_EQ(::utimensat(AT_FDCWD, tree_.File(rel).c_str(), times, 0), 0) << rel;
  }

  // GETs path with the given header fields ("Name: value" each).
  Recorder get(const std::string& path, const std::vector<std::string>& fields = {}) {
    Request r = MakeRequest("GET", path);
    for (const std::string& f : fields) {
      const std::size_t colon = f.find(": ");
      r.headers.Add(f.substr(0, colon), f.substr(colon + 2));
    }
    Recorder w;
    if (path.rfind("/js/", 0) == 0) {
      scripts_(w, r);
    } else {
      FileServerFile(tree_.File("robots.txt"))(w, r);
    }
    return w;
  }

  korvane_test::TempTree tree_;
  const Handler scripts_ = CompressHandler(FileServerDir(tree_.File("js"), "/js/"));
};

// Every reply tells the browser to check its copy with the server on each
// use, and names the file's version by a strong tag: the same file is
// answered 304, and If-None-Match decides over If-Modified-Since.
TEST_F(StaticFilesTest, EveryUseIsCheckedWithTheServer) {
  const Recorder first = get("/js/app.js");
  ASSERT_EQ(first.status, 200);
  const std::string tag = first.headers.Get("ETag");
  const std::string date = first.headers.Get("Last-Modified");
  EXPECT_EQ(first.headers.Get("Cache-Control"), "no-cache");
  EXPECT_EQ(date, "Fri, 01 Mar 2024 12:00:00 GMT");
  ASSERT_GT(tag.size(), 2u);
  EXPECT_EQ(tag.front(), '"') << tag;  // strong
  EXPECT_EQ(tag.back(), '"') << tag;
  EXPECT_EQ(get("/js/app.js").headers.Get("ETag"), tag) << "the same file, the same tag";

  const std::string dayLater = "Sat, 02 Mar 2024 12:00:00 GMT";
  const std::string dayBefore = "Thu, 29 Feb 2024 12:00:00 GMT";
  struct {
    const char* name;
    std::vector<std::string> fields;
    int status;
  } cases[] = {
      {"no condition", {}, 200},
      {"its tag", {"If-None-Match: " + tag}, 304},
      {"its tag, weak", {"If-None-Match: W/" + tag}, 304},
      {"its tag in a list", {"If-None-Match: \"other\", " + tag}, 304},
      {"any tag", {"If-None-Match: *"}, 304},
      {"another tag", {"If-None-Match: \"other\""}, 200},
      {"not a tag", {"If-None-Match: other"}, 200},
      {"another tag with its date", {"If-None-Match: \"other\"", "If-Modified-Since: " + date}, 200},
      {"its tag with another date", {"If-None-Match: " + tag, "If-Modified-Since: " + dayBefore}, 304},
      {"its date alone", {"If-Modified-Since: " + date}, 304},
      {"a date before", {"If-Modified-Since: " + dayBefore}, 200},
      // (a later date is no promise that the client holds this file)
      {"a date after", {"If-Modified-Since: " + dayLater}, 200},
      {"a date that does not parse", {"If-Modified-Since: yesterday"}, 200},
  };
  for (const auto& c : cases) {
    const Recorder r = get("/js/app.js", c.fields);
    EXPECT_EQ(r.status, c.status) << c.name;
    EXPECT_EQ(r.body, c.status == 200 ? "function korvane() { return 1; }\n" : "") << c.name;
    EXPECT_EQ(r.headers.Get("Cache-Control"), "no-cache") << c.name;
    EXPECT_EQ(r.headers.Get("ETag"), tag) << c.name;
  }
  // A file served alone (robots.txt, favicon.ico) the same way.
  tree_.Write("robots.txt", "User-agent: *\n");
  const Recorder robots = get("/robots.txt");
  EXPECT_EQ(robots.headers.Get("Cache-Control"), "no-cache");
  EXPECT_EQ(get("/robots.txt", {"If-None-Match: " + robots.headers.Get("ETag")}).status, 304);
}

// An upgrade (or a downgrade) installs files whose times are those of their
// sources: a new script may be older than the one a browser holds, or share
// its second. The browser's tag and date then no longer pass for the file.
TEST_F(StaticFilesTest, AFileReplacedByAnInstallIsServedNew) {
  const std::string oldDate = get("/js/app.js").headers.Get("Last-Modified");
  struct {
    const char* name;
    std::string content;
    timespec mtime;
    bool sameSecond;  // the date cannot tell the files apart
  } cases[] = {
      {"older, same size", "function korvane() { return 2; }\n", {kInstalled - kDay, 0}, false},
      {"older, other size", "function korvane() { return 22; }\n", {kInstalled - 30 * kDay, 0}, false},
      {"newer", "function korvane() { return 3; }\n", {kInstalled + kDay, 0}, false},
      {"the same second", "function korvane() { return 4; }\n", {kInstalled, 500000000}, true},
  };
  for (const auto& c : cases) {
    install("js/app.js", "function korvane() { return 1; }\n", {kInstalled, 0});
    const std::string tag = get("/js/app.js").headers.Get("ETag");
    install("js/app.js", c.content, c.mtime);
    const Recorder byTag = get("/js/app.js", {"If-None-Match: " + tag});
    EXPECT_EQ(byTag.status, 200) << c.name;
    EXPECT_EQ(byTag.body, c.content) << c.name;
    EXPECT_NE(byTag.headers.Get("ETag"), tag) << c.name;
    const Recorder both = get("/js/app.js", {"If-None-Match: " + tag, "If-Modified-Since: " + oldDate});
    EXPECT_EQ(both.status, 200) << c.name;
    EXPECT_EQ(both.body, c.content) << c.name;
    const Recorder byDate = get("/js/app.js", {"If-Modified-Since: " + oldDate});
    EXPECT_EQ(byDate.status, c.sameSecond ? 304 : 200) << c.name;
  }

  // The same bytes and times written again in place: the change time tells.
  install("js/app.js", "function korvane() { return 1; }\n", {kInstalled, 0});
  const std::string before = get("/js/app.js").headers.Get("ETag");
  struct stat was {};
  ASSERT_EQ(::stat(tree_.File("js/app.js").c_str(), &was), 0);
  // (the kernel's change times are coarse: write until the time has moved)
  ASSERT_TRUE(korvane_test::WaitUntil([&] {
    install("js/app.js", "function korvane() { return 1; }\n", {kInstalled, 0});
    struct stat now {};
    return ::stat(tree_.File("js/app.js").c_str(), &now) == 0 &&
           (now.st_ctim.tv_sec != was.st_ctim.tv_sec || now.st_ctim.tv_nsec != was.st_ctim.tv_nsec);
  }));
  EXPECT_EQ(get("/js/app.js", {"If-None-Match: " + before}).status, 200);
}

// A range is served under If-Range only for the very file the client holds
// part of: its tag compared strongly, or its date; otherwise the whole file.
TEST_F(StaticFilesTest, IfRangeServesTheRangeOfTheSameFileOnly) {
  const Recorder whole = get("/js/app.js");
  const std::string tag = whole.headers.Get("ETag");
  const std::string date = whole.headers.Get("Last-Modified");
  struct {
    const char* name;
    std::string ifRange;
    int status;
  } cases[] = {
      {"no If-Range", "", 206},
      {"its tag", tag, 206},
      {"its tag, weak", "W/" + tag, 200},
      {"another tag", "\"other\"", 200},
      {"its date", date, 206},
      {"another date", "Sat, 02 Mar 2024 12:00:00 GMT", 200},
      {"neither", "soon", 200},
  };
  for (const auto& c : cases) {
    std::vector<std::string> fields = {"Range: bytes=9-15"};
    if (!c.ifRange.empty()) fields.push_back("If-Range: " + c.ifRange);
    const Recorder r = get("/js/app.js", fields);
    EXPECT_EQ(r.status, c.status) << c.name;
    EXPECT_EQ(r.body, c.status == 206 ? "korvane" : whole.body) << c.name;
    EXPECT_EQ(r.headers.Get("ETag"), tag) << c.name;
    EXPECT_EQ(r.headers.Get("Cache-Control"), "no-cache") << c.name;
  }
}

// A compressed reply is not the bytes the file's tag names: its tag is weak
// (also on the 304 that stands for it), so it still revalidates but never
// passes for the file in If-Range.
TEST_F(StaticFilesTest, ACompressedReplyCarriesAWeakTag) {
  const std::string tag = get("/js/app.js").headers.Get("ETag");
  const Recorder zipped = get("/js/app.js", {"Accept-Encoding: gzip"});
  EXPECT_EQ(zipped.headers.Get("Content-Encoding"), "gzip");
  EXPECT_EQ(zipped.headers.Get("ETag"), "W/" + tag);
  EXPECT_EQ(zipped.headers.Get("Cache-Control"), "no-cache");
  const Recorder same = get("/js/app.js", {"Accept-Encoding: gzip", "If-None-Match: W/" + tag});
  EXPECT_EQ(same.status, 304);
  EXPECT_EQ(same.headers.Get("ETag"), "W/" + tag);
  EXPECT_EQ(same.headers.Get("Vary"), "Accept-Encoding");
  const Recorder range =
      get("/js/app.js", {"Accept-Encoding: gzip", "Range: bytes=9-15", "If-Range: W/" + tag});
  EXPECT_EQ(range.status, 200);
  EXPECT_EQ(range.headers.Get("Content-Encoding"), "gzip");
}

// ---- A file whose size changes while it is sent ----

// What a gzip stream decodes to, as far as it came (a stream cut off decodes
// to its first bytes).
std::string inflated(const std::string& in) {
  z_stream zs{};
  EXPECT_EQ(inflateInit2(&zs, 15 + 16), Z_OK);
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  std::string out;
  char buf[16384];
  for (int rc = Z_OK; rc == Z_OK;) {
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof buf;
    rc = inflate(&zs, Z_NO_FLUSH);
    out.append(buf, sizeof buf - zs.avail_out);
    if (zs.avail_in == 0 && zs.avail_out != 0) break;
  }
  inflateEnd(&zs);
  return out;
}

// Between the file server and the writer under it: once `after` bytes of the
// body have passed (0: as the header is set, before any byte is read), sets
// the file's size to `to`, as an install that rewrites the file in place
// does while the reply is on its way. The header then promises the length the
// file had when it was opened.
class resizingWriter final : public ResponseWriter {
 public:
  resizingWriter(ResponseWriter& inner, std::string file, std::size_t after, off_t to)
      : inner_(inner), file_(std::move(file)), after_(after), to_(to) {}
  Headers& Header() override { return inner_.Header(); }
  void WriteHeader(int status) override {
    inner_.WriteHeader(status);
    resizeWhenDue();
  }
  WriteResult Write(std::string_view data) override {
    resizeWhenDue();
    passed_ += data.size();
    return inner_.Write(data);
  }
  void CutShort() override { inner_.CutShort(); }

 private:
  void resizeWhenDue() {
    if (done_ || passed_ < after_) return;
    done_ = true;
    EXPECT_EQ(::truncate(file_.c_str(), to_), 0) << file_;
  }
  ResponseWriter& inner_;
  const std::string file_;
  const std::size_t after_;
  const off_t to_;
  std::size_t passed_ = 0;
  bool done_ = false;
};

// A server of the scripts folder, compressed as the web UI server does, whose
// file server's writer resizes /js/big.js and /js/small.js as each request's
// X-Resize-After and X-Resize-To say; /next answers "next".
class ShrinkingFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    big_ = std::string(200 * 1024, 'b');
    for (std::size_t i = 0; i < big_.size(); i += 100) big_[i] = static_cast<char>('a' + i / 100 % 26);
    small_ = "function small() { return 'a short script'; }\n";
    tree_.Write("js/big.js", big_);
    tree_.Write("js/small.js", small_);
    auto files = std::make_shared<Handler>(FileServerDir(tree_.File("js"), "/js/"));
    const std::string folder = tree_.File("js");
    server_ = std::make_shared<HttpServer>(
        "test", CompressHandler([files, folder](ResponseWriter& w, Request& r) {
          if (r.path == "/next") return static_cast<void>(w.Write("next"));
          if (!r.headers.Has("X-Resize-To")) return (*files)(w, r);
          resizingWriter resizing(w, folder + r.path.substr(3), std::stoul(r.headers.Get("X-Resize-After")),
                                  std::stol(r.headers.Get("X-Resize-To")));
          (*files)(resizing, r);
        }));
    ASSERT_FALSE(server_->ListenAndServe("127.0.0.1:0", true));
  }
  void TearDown() override {
    server_->CloseListener();
    server_->Tracker().CloseClients();
  }

  korvane_test::TempTree tree_;
  std::string big_;
  std::string small_;
  std::shared_ptr<HttpServer> server_;
};

// A file that ends before the length its reply promised (a rewrite in place
// truncated it) leaves that reply short, and the connection closes: the
// client sees a reply cut off, never the next reply as the rest of the body.
// A file that grows is sent as long as promised, and the connection goes on;
// a HEAD reply is not touched.
TEST_F(ShrinkingFileTest, AReplyWhoseFileEndsEarlyClosesTheConnection) {
  struct {
    const char* name;
    const char* method;
    const char* file;
    std::string fields;
    std::size_t after;  // body bytes sent before the resize
    off_t to;
    bool cut;  // the reply ends short, and its connection
  } cases[] = {
      {"small, emptied before the first byte", "GET", "small.js", "", 0, 0, true},
      {"small, shortened", "GET", "small.js", "", 0, 10, true},
      {"small range, shortened", "GET", "small.js", "Range: bytes=5-30\r\n", 0, 20, true},
      {"small, compressed, shortened", "GET", "small.js", "Accept-Encoding: gzip\r\n", 0, 10, true},
      {"small, compressed, emptied", "GET", "small.js", "Accept-Encoding: gzip\r\n", 0, 0, true},
      {"large, shortened mid-send", "GET", "big.js", "", 64 * 1024, 100 * 1024, true},
      {"large, emptied mid-send", "GET", "big.js", "", 32 * 1024, 0, true},
      {"large range, shortened mid-send", "GET", "big.js", "Range: bytes=1000-150000\r\n", 64 * 1024, 80 * 1024,
       true},
      {"large, compressed, shortened mid-send", "GET", "big.js", "Accept-Encoding: gzip\r\n", 64 * 1024, 100 * 1024,
       true},
      {"small, grown", "GET", "small.js", "", 0, 4096, false},
      {"large, grown mid-send", "GET", "big.js", "", 64 * 1024, 300 * 1024, false},
      {"large range, grown", "GET", "big.js", "Range: bytes=1000-150000\r\n", 0, 300 * 1024, false},
      {"HEAD, shortened", "HEAD", "big.js", "", 0, 10, false},
  };
  for (const auto& c : cases) {
    const std::string path = std::string("/js/") + c.file;
    const std::string content = std::string(c.file) == "big.js" ? big_ : small_;
    tree_.Write("js/" + std::string(c.file), content);
    const int fd = Connect(server_->Port());
    ASSERT_GE(fd, 0) << c.name;
    // The file's request, and the next one on its way behind it.
    const std::string fields = c.fields + "X-Resize-After: " + std::to_string(c.after) +
                               "\r\nX-Resize-To: " + std::to_string(c.to) + "\r\n";
    ASSERT_TRUE(SendAll(fd, std::string(c.method) + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + fields +
                                "\r\n" + Get("/next")))
        << c.name;
    std::string pending;
    if (std::string(c.method) == "HEAD") {
      while (pending.find("\r\n\r\n") == std::string::npos && ReadMore(fd, &pending)) {
      }
      const std::size_t end = pending.find("\r\n\r\n");
      ASSERT_NE(end, std::string::npos) << c.name;
      EXPECT_NE(pending.find("Content-Length: " + std::to_string(content.size())), std::string::npos) << c.name;
      pending.erase(0, end + 4);
    } else {
      const Reply r = ReadReply(fd, &pending);
      ASSERT_TRUE(r.status == 200 || r.status == 206) << c.name << ": " << r.status;
      std::string body = r.body;
      if (r.headers.count("content-encoding")) body = inflated(r.body);
      // What the header promised: the file as it was opened, or the range
      // of it ("bytes a-b/size").
      std::string want = content;
      if (r.status == 206) {
        const std::string range = r.headers.at("content-range").substr(6);
        const std::size_t from = std::stoul(range);
        want = content.substr(from, std::stoul(range.substr(range.find('-') + 1)) - from + 1);
      }
      if (c.cut) {
        // Short of it, only the file's own bytes (never those of the next reply).
        EXPECT_FALSE(r.whole) << c.name;
        EXPECT_LT(body.size(), want.size()) << c.name;
        EXPECT_EQ(want.compare(0, body.size(), body), 0) << c.name << ": " << body.substr(0, 200);
      } else {
        EXPECT_TRUE(r.whole) << c.name;
        EXPECT_EQ(body, want) << c.name;
      }
    }
    if (c.cut) {
      // Nothing follows: the connection is closed (the next request unanswered).
      EXPECT_TRUE(ClosedByPeer(fd, 10000)) << c.name;
    } else {
      const Reply next = ReadReply(fd, &pending);
      EXPECT_EQ(next.status, 200) << c.name;
      EXPECT_EQ(next.body, "next") << c.name;
    }
    ::close(fd);
  }
}

}  // namespace
}  // namespace httpd
