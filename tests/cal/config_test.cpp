/*
 * Tests cal::ConfigData's file reader and its prefix lookup. Each fixture test writes text to
 * test.cfg in a fresh temporary tree, reads it with ReadFromFile, and checks the map, the
 * util::Error message and, where capture is on, the log lines. Log capture must start before
 * ReadFromFile and stop only after Captured has been taken, or the lines are lost.
 */
#include "cal/config.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "../common/temp_tree.h"
#include "util/log.h"

namespace {

class ConfigReader : public ::testing::Test {
 protected:
  // Every call overwrites the same test.cfg, so each loop case replaces the last one's text.
  // Binary mode keeps the "\r\n" endings of the CRLF case as written.
  std::string write(const std::string& text) {
    const std::string path = (dir_ / "test.cfg").string();
    std::ofstream(path, std::ios::binary) << text;
    return path;
  }

  // Declared before dir_ so the tree exists when dir_ is initialised from it; swapping the two
  // would read Path() from an unconstructed member.
  korvane_test::TempTree tree_{"korvane-cal"};
  const std::filesystem::path dir_{tree_.Path()};
};

TEST_F(ConfigReader, StoresKeysAndValues) {
  // The cases pin the parse rules. Whitespace is trimmed, and quotes are stripped only as a
  // matching pair, so a lone quote stays. The first '=' splits key from value, and '#' after a
  // value is kept. A later duplicate wins, and a trailing backslash joins the next line with one
  // space: "a = 1 \\\n2" gives "1 2".
  struct Case {
    const char* text;
    const char* key;
    const char* want;
  } cases[] = {
      {"key=value\n", "key", "value"},
      {"key = value\n", "key", "value"},
      {"   key   =    value   \n", "key", "value"},
      {"key = \"quoted\"\n", "key", "quoted"},
      {"key = \"\"\n", "key", ""},
      {"key = \"\n", "key", "\""},
      {"key = \"a \"b\" c\"\n", "key", "a \"b\" c"},
      {"key = a = b\n", "key", "a = b"},
      {"= value\n", "", "value"},
      {"retention = 30 # days\n", "retention", "30 # days"},
      {"key = first\nkey = second\n", "key", "second"},
      {"a = 1 \\\n2\n", "a", "1 2"},
      {"name = web \\\nfront \\\nend\n", "name", "web front end"},
      {"\\\nkey = v\n", "key", "v"},
      {"key = crlf\r\nother = x\r\n", "key", "crlf"},
      {"key =\n", "key", ""},
  };
  for (const auto& c : cases) {
    cal::ConfigData d;
    util::Error e = d.ReadFromFile(write(c.text));
    ASSERT_FALSE(e) << c.text << ": " << e.Message();
    // Presence is asserted first, so a missing key fails here rather than being compared through
    // d[].
    ASSERT_TRUE(d.count(c.key)) << c.text;
    EXPECT_EQ(d[c.key], c.want) << c.text;
  }
}

TEST_F(ConfigReader, CommentsAndEmptyLinesOnlyGiveAnEmptyMap) {
  cal::ConfigData d;
  // A backslash at the end of a comment line starts no continuation and raises no error.
  EXPECT_FALSE(d.ReadFromFile(write("# a comment\n\n   \n# another \\\n")));
  EXPECT_TRUE(d.empty());
}

TEST_F(ConfigReader, UnfinishedContinuationAtEndOfFileIsDropped) {
  cal::ConfigData d;
  // The file ends right after the backslash with no newline; b is dropped silently and a is kept.
  EXPECT_FALSE(d.ReadFromFile(write("a = 1\nb = 2 \\")));
  EXPECT_EQ(d.size(), 1u);
  EXPECT_EQ(d["a"], "1");
}

TEST_F(ConfigReader, ReportsFaultsWithFileAndLine) {
  struct Case {
    const char* text;
    const char* wantSuffix;  // after the path
    std::size_t keysKept;
    const char* logLine;     // nullptr: no log line
  } cases[] = {
      {"a = 1\nnoequals\nb = 2\n", ":2: syntax error", 1, "config: error parsing line 2 [noequals]"},
      {"a = 1 \\\n\nb = 2\n", ":2 cannot have an empty line or comment here", 0, nullptr},
      {"a = 1 \\\n# comment\n", ":2 cannot have an empty line or comment here", 0, nullptr},
      {"x = 0\na \\\nb\n", ":3: syntax error", 1, "config: error parsing line 3 [a b]"},
  };
  for (const auto& c : cases) {
    cal::ConfigData d;
    const std::string path = write(c.text);
    util::log::StartCapture();
    util::Error e = d.ReadFromFile(path);
    auto lines = util::log::Captured();
    util::log::StopCapture();
    EXPECT_EQ(e.Message(), path + c.wantSuffix) << c.text;
    EXPECT_EQ(d.size(), c.keysKept) << c.text;
    if (c.logLine) {
      ASSERT_EQ(lines.size(), 1u) << c.text;
      EXPECT_EQ(lines[0], c.logLine);
    } else {
      EXPECT_TRUE(lines.empty()) << c.text;
    }
  }
}

TEST_F(ConfigReader, MissingFileIsAnOpenError) {
  cal::ConfigData d;
  d["kept"] = "yes";
  const std::string path = (dir_ / "absent.cfg").string();
  util::log::StartCapture();
  util::Error e = d.ReadFromFile(path);
  auto lines = util::log::Captured();
  util::log::StopCapture();
  EXPECT_EQ(e.Message(), "open " + path + ": no such file or directory");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "config: open " + path + ": no such file or directory");
  // Entries already in the map survive a failed open.
  EXPECT_EQ(d.size(), 1u);
}

// A line longer than the reader's limit must not silently swallow the keys after it.
TEST_F(ConfigReader, OverlongLineIsAnErrorNotASilentStop) {
  cal::ConfigData d;
  const std::string path = write("a = 1\nlong = " + std::string(70000, 'x') + "\nhtpasswd = /etc/users\n");
  util::Error e = d.ReadFromFile(path);
  EXPECT_EQ(e.Message(), path + ":2: line too long");
  EXPECT_EQ(d["a"], "1");

  cal::ConfigData ok;
  // "k = " is 4 characters, so this line is exactly kMaxLineLength long and must still be accepted
  // whole.
  EXPECT_FALSE(ok.ReadFromFile(write("k = " + std::string(cal::kMaxLineLength - 4, 'y') + "\n")));
  EXPECT_EQ(ok["k"].size(), cal::kMaxLineLength - 4);
}

// Keys are matched by prefix and returned with it removed, so the bare prefix becomes the key "".
// The source map keeps all three entries.
TEST(ConfigData, GetPrefixStripsThePrefix) {
  cal::ConfigData d;
  d["access_logs:web"] = "/var/log/a";
  d["access_logs:"] = "/var/log/b";
  d["server"] = "x";
  auto m = d.GetPrefix("access_logs:");
  ASSERT_EQ(m.size(), 2u);
  EXPECT_EQ(m["web"], "/var/log/a");
  EXPECT_EQ(m[""], "/var/log/b");
  EXPECT_EQ(d.size(), 3u);
}

}  // namespace
