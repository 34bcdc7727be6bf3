// For tests that start an apis::WebLayer in their own process: Start loads the
// page templates from ../../usr/share/korvane/templates, relative to the
// working directory, so the test binary runs from usr/sbin of a temporary
// tree whose template directory exists (empty). Include from one test file
// per binary; set up once before the first test.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <memory>

#include "../common/temp_tree.h"

namespace korvane_test {

class TemplateDirEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    std::filesystem::create_directories(tree_.File("usr/share/korvane/templates"));
    std::filesystem::create_directories(tree_.File("usr/sbin"));
    ASSERT_EQ(::chdir(tree_.File("usr/sbin").c_str()), 0);
  }

 private:
  TempTree tree_{"korvane-webtree"};
};

inline ::testing::Environment* const kTemplateDirEnvironment =
    ::testing::AddGlobalTestEnvironment(new TemplateDirEnvironment);

}  // namespace korvane_test
