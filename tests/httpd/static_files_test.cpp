#include "httpd/static_files.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cstdio>
#include <ctime>
#include <string>
#include <vector>

#include "../common/temp_tree.h"
#include "../common/wait.h"
#include "httpd/compression.h"
#include "recorder.h"

namespace httpd {
namespace {

using testing::MakeRequest;
using testing::Recorder;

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

}  // namespace
}  // namespace httpd
