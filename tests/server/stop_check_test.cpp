// The kit's ServerTree fails the test whose server does not end normally
// after SIGTERM: an exit status other than 0, or an end by a signal (a
// crash, a sanitizer's abort), with the tail of the server's output. The
// "server" here is a shell that ends as each case says once it gets SIGTERM.
#include <gtest/gtest-spi.h>

#include "../common/server_tree.h"

namespace {

using korvane_test::ServerTree;
using korvane_test::WaitUntil;

class StopCheck : public ServerTree {
 protected:
  // Runs a shell that, on SIGTERM, prints a line and then runs onTerm.
  void runShell(const std::string& onTerm) {
    program_ = "/bin/sh";
    launch({"-c", "trap 'echo last words; " + onTerm + "' TERM; echo ready > ready; while :; do sleep 0.05; done"});
    ASSERT_TRUE(WaitUntil([&] { return readFile("usr/sbin/ready") == "ready\n"; }));
  }
};

TEST_F(StopCheck, AServerThatEndsWithAnErrorFailsTheTest) {
  runShell("exit 3");
  EXPECT_NONFATAL_FAILURE(stop(), "korvane-server ended with an error after SIGTERM");
}

TEST_F(StopCheck, AServerThatEndsByASignalFailsTheTestWithItsOutput) {
  runShell("kill -ABRT $$");
  EXPECT_NONFATAL_FAILURE(stop(), "last words");
}

TEST_F(StopCheck, AServerThatEndsNormallyPasses) {
  runShell("exit 0");
  EXPECT_LT(stop(), 99);
}

TEST_F(StopCheck, AServerStillRunningAtTheEndIsStoppedAndChecked) {
  runShell("exit 4");
  EXPECT_NONFATAL_FAILURE(TearDown(), "ended with an error after SIGTERM");
  EXPECT_EQ(pid_, -1);
}

}  // namespace
