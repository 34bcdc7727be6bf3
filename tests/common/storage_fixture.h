// A test fixture with storage started in a temporary tree and the log
// captured; a test that stops storage itself sets stopped_.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "dal/dal.h"
#include "temp_tree.h"
#include "util/log.h"

namespace korvane_test {

class StartedStorageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    util::log::StartCapture();
    storage_ = std::make_unique<dal::Storage>(dal::StorageOptions{dir_ + "/"});
    ASSERT_FALSE(storage_->Start());
  }
  void TearDown() override {
    if (!stopped_) storage_->Fini();
    util::log::StopCapture();
  }

  TempTree tree_{"korvane-storage"};
  const std::string dir_ = tree_.Path();
  std::unique_ptr<dal::Storage> storage_;
  bool stopped_ = false;
};

}  // namespace korvane_test
