// Template sets from directories: naming, load failures, a hand-written page
// set rendered byte for byte, and renders running while the set is replaced.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "tmpl/funcs.h"
#include "tmpl/tmpl.h"

namespace {

namespace fs = std::filesystem;

// Record for the page set. The order of the visitor calls is the key order in the expected servers
// JSON. nwarn has no kOmitEmpty, so 0 is written out.
struct Server {
  std::string Name;
  std::uint64_t Warn = 0;
  bool Down = false;
  std::vector<std::string> Ips;
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("name", s.Name);
    v("nwarn", s.Warn);
    v("down", s.Down);
    v("ips", s.Ips);
  }
};

class Sets : public ::testing::Test {
 protected:
  // Uses a directory per process id, removed first so files left by an earlier run with the same
  // id do not leak into this one. TearDown removes it again.
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("tmpl_set_test_" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Creates parent directories first so nested paths like "x/y/z.html" can be written. The
  // temporary ofstream writes and closes at the end of the statement.
  void write(const std::string& rel, const std::string& text) {
    fs::path p = dir_ / rel;
    fs::create_directories(p.parent_path());
    std::ofstream(p) << text;
  }
  // Registers join and joinbr, which the page set uses. It returns by value, so each caller gets
  // its own builder.
  static tmpl::Builder pageBuilder() {
    tmpl::Builder b;
    b.Func("join", 2, tmpl::Join);
    b.Func("joinbr", 1, tmpl::JoinBr);
    return b;
  }

  fs::path dir_;
};

TEST_F(Sets, HandWrittenPageSetRendersByteForByte) {
  tmpl::Builder b = pageBuilder();
  ASSERT_FALSE(b.ParseDir(std::string(KORVANE_TEST_DATA) + "/pages"));
  util::Error build_err;
  auto set = b.Build(&build_err);
  ASSERT_FALSE(build_err) << build_err.Message();
  EXPECT_EQ(set->Names(), (std::vector<std::string>{"inc/head.html", "sources.html"}));

  tmpl::Map page;
  page["version"] = tmpl::Value::Text("1.12.1");
  page["headTitle"] = tmpl::Value::Text("Sources \"all\" </script>");
  page["pageTitle"] = tmpl::Value::Html("<a href=\"/sources\" class=\"cf-hl\">Sources</a>");
  page["dashConfig"] = tmpl::Value::Script("{\"id\":1,\"name\":\"a\\u003cb\"}");
  page["servers"] = tmpl::From(std::vector<Server>{
      {"db<1>", 2, false, {"10.0.0.1", "fe80::1"}},
      {"web 2", 0, true, {"<img src=x onerror=alert(1)>"}},
  });
  std::string out;
  util::Error e = set->Render("sources.html", tmpl::Value::MakeMap(page), &out);
  ASSERT_FALSE(e) << e.Message();
  EXPECT_EQ(out,
            "<!DOCTYPE html>\n"
            "<html>\n"
            "<head><title>Sources &#34;all&#34; &lt;/script&gt; - Korvane 1.12.1</title></head>\n"
            "\n"
            "<body>\n"
            "<h1><a href=\"/sources\" class=\"cf-hl\">Sources</a></h1>\n"
            "<table>\n"
            "<tr class=\"up\"><td><a href=\"/source/db%3C1%3E\">db&lt;1&gt;</a></td><td>2</td>"
            "<td>10.0.0.1<br>fe80::1</td><td title=\"10.0.0.1, fe80::1\">2</td></tr>\n"
            "<tr class=\"down\"><td><a href=\"/source/web%202\">web 2</a></td><td>0</td>"
            "<td>&lt;img src=x onerror=alert(1)&gt;</td><td title=\"&lt;img src=x onerror=alert(1)&gt;\">1</td></tr>\n"
            "</table>\n"
            "<script>\n"
            "var dashConfig = {\"id\":1,\"name\":\"a\\u003cb\"};\n"
            "var servers = [{\"name\":\"db\\u003c1\\u003e\",\"nwarn\":2,\"down\":false,\"ips\":[\"10.0.0.1\",\"fe80::1\"]},"
            "{\"name\":\"web 2\",\"nwarn\":0,\"down\":true,\"ips\":[\"\\u003cimg src=x onerror=alert(1)\\u003e\"]}];\n"
            "var title = \"Sources \\u0022all\\u0022 \\u003c/script\\u003e\";\n"
            "</script>\n"
            "</body>\n"
            "</html>\n");

  // No rows: the range's else branch.
  page["servers"] = tmpl::From(std::vector<Server>{});
  // With an empty list the range's else row is rendered, and the same empty vector is written to
  // the script as a padded null.
  ASSERT_FALSE(set->Render("sources.html", tmpl::Value::MakeMap(page), &out));
  EXPECT_NE(out.find("<table>\n<tr><td>No servers.</td></tr>\n</table>"), std::string::npos) << out;
  EXPECT_NE(out.find("var servers =  null ;"), std::string::npos) << out;
}

// Every file is a template named by its path relative to the directory, whatever its extension,
// and a trailing slash on the directory does not change the names. A {{define}} in a.html adds
// "shared" as a name of its own, which z.html can call. Names come back sorted.
TEST_F(Sets, EveryFileAtAnyDepthIsATemplateNamedByItsPath) {
  write("notes.txt", "notes");
  write("a.html", "{{define \"shared\"}}from a{{end}}A");
  write("x/y/z.html", "Z {{template \"shared\"}}");
  write("x/b.html", "B");
  tmpl::Builder b;
  ASSERT_FALSE(b.ParseDir(dir_.string() + "/"));
  auto set = b.Build();
  EXPECT_EQ(set->Names(), (std::vector<std::string>{"a.html", "notes.txt", "shared", "x/b.html", "x/y/z.html"}));
  std::string out;
  ASSERT_FALSE(set->Render("x/y/z.html", tmpl::Value(), &out));
  EXPECT_EQ(out, "Z from a");
}

// ParseDir returns a LoadFailure naming the step, the path and the error. A missing directory
// fails at kListDir with an "open ...: no such file or directory" message.
TEST_F(Sets, LoadFailuresSayWhichStepAndPath) {
  tmpl::Builder b;
  tmpl::LoadFailure f = b.ParseDir((dir_ / "missing").string());
  EXPECT_EQ(f.step, tmpl::LoadFailure::Step::kListDir);
  EXPECT_EQ(f.path, (dir_ / "missing").string());
  EXPECT_EQ(f.error.Message(), "open " + (dir_ / "missing").string() + ": no such file or directory");

  // The first failure ends the load; what came before it stays and renders.
  write("a.html", "A");
  write("b.html", "line 1\n{{if .x}}\n");
  write("c.html", "C");
  f = b.ParseDir(dir_.string());
  EXPECT_EQ(f.step, tmpl::LoadFailure::Step::kParse);
  EXPECT_EQ(f.path, (dir_ / "b.html").string());
  EXPECT_EQ(f.error.Message(), "b.html:2: unclosed {{if}} (no {{end}} for it)");
  auto set = b.Build();
  EXPECT_TRUE(set->Has("a.html"));
  EXPECT_FALSE(set->Has("b.html"));
  EXPECT_FALSE(set->Has("c.html"));

  // A link to nothing is a file that cannot be read.
  fs::remove(dir_ / "b.html");
  fs::create_symlink(dir_ / "nowhere", dir_ / "b.html");
  tmpl::Builder b2;
  f = b2.ParseDir(dir_.string());
  EXPECT_EQ(f.step, tmpl::LoadFailure::Step::kReadFile);
  EXPECT_EQ(f.error.Message(), "open " + (dir_ / "b.html").string() + ": no such file or directory");
}

// CurrentSet holds the set in use. Get returns a shared_ptr that keeps its set alive after Replace
// installs another, so a render started on one set finishes on it. bad counts failed renders and
// outputs that hold both words or neither.
TEST_F(Sets, RendersFinishOnTheSetTheyTookWhileItIsReplaced) {
  auto build = [](const std::string& word) {
    tmpl::Builder b = pageBuilder();
    EXPECT_FALSE(b.Parse("inc/row.html", "<li title=\"{{.}}\">" + word + " {{.}}</li>"));
    EXPECT_FALSE(b.Parse("page.html", "<ul>{{range .}}{{template \"inc/row.html\" .}}{{end}}</ul>"));
    return std::shared_ptr<const tmpl::Set>(b.Build());
  };
  tmpl::CurrentSet current;
  current.Replace(build("old"));
  std::vector<tmpl::Value> items;
  for (int i = 0; i < 50; ++i) items.push_back(tmpl::Value::Text("<" + std::to_string(i) + ">"));
  tmpl::Value data = tmpl::Value::MakeList(items);

  std::atomic<bool> stop{false};
  std::atomic<int> bad{0}, renders{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      while (!stop) {
        auto set = current.Get();
        std::string out;
        if (set->Render("page.html", data, &out)) ++bad;
        // Each render is wholly from one set.
        bool old = out.find("old") != std::string::npos, neu = out.find("new") != std::string::npos;
        if (old == neu) ++bad;
        ++renders;
      }
    });
  }
  // Replaces the set 200 times, alternating the two words. The loop that follows waits for at
  // least 200 renders before stopping, so the threads have rendered even if the replacements
  // finished first.
  for (int i = 0; i < 200; ++i) current.Replace(build(i % 2 ? "old" : "new"));
  while (renders < 200) std::this_thread::yield();
  stop = true;
  for (auto& t : threads) t.join();
  EXPECT_EQ(bad, 0);
}

}  // namespace
