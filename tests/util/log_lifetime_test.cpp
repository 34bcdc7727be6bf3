// The log outlives every thread that may still write to it: a process that
// ends (running its exit-time destructors) while another thread logs ends
// normally.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "util/log.h"

namespace {

TEST(LogLifetimeDeathTest, ExitWhileAnotherThreadLogsEndsNormally) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const std::string path = (std::filesystem::temp_directory_path() / "korvane-log-lifetime.log").string();
  for (int round = 0; round < 20; ++round) {
    EXPECT_EXIT(
        {
          if (util::log::OpenFile(path)) std::_Exit(3);
          std::atomic<bool> logging{false};
          std::thread([&logging] {
            for (long i = 0;; i++) {
              util::Logf("line {}", i);
              logging = true;
            }
          }).detach();
          while (!logging) std::this_thread::yield();
          std::exit(0);
        },
        ::testing::ExitedWithCode(0), "")
        << "round " << round;
  }
  std::filesystem::remove(path);
}

}  // namespace
