/*
 * Checks util::ReadFile. It replaces the output string with the whole file, nul bytes and empty
 * files included, and on failure it returns an Error whose message names the failed step, the path
 * and the system reason.
 */
#include "util/file.h"

#include <gtest/gtest.h>

#include <string>

#include "../common/temp_tree.h"

namespace {

TEST(ReadFile, WholeFilesAndTheirErrors) {
  korvane_test::TempTree tree;
  std::string big(200000, 'x');  // more than one read
  big[123456] = '\0';
  const std::string path = tree.Write("big", big);
  std::string text = "old";
  // The text starts as "old", so the equality below proves that ReadFile replaces the string
  // rather than appending to it.
  ASSERT_FALSE(util::ReadFile(path, &text));
  EXPECT_EQ(text, big);
  ASSERT_FALSE(util::ReadFile(tree.Write("empty", ""), &text));
  EXPECT_EQ(text, "");

  EXPECT_EQ(util::ReadFile(tree.File("missing"), &text).Message(),
            "open " + tree.File("missing") + ": no such file or directory");
  EXPECT_EQ(util::ReadFile(tree.Path(), &text).Message(), "read " + tree.Path() + ": is a directory");
}

}  // namespace
