// scripts/install-deps.sh with stand-ins for dpkg-query, sudo, apt-get and
// npm first on its PATH (nothing is installed): what it prints while apt
// works, and that it asks apt nothing when every package is there and says
// so in one line (./run.sh's first words).
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "../common/temp_tree.h"

namespace {

namespace fs = std::filesystem;
using korvane_test::ReadFile;
using korvane_test::TempTree;

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

class InstallDeps : public ::testing::Test {
 protected:
  // installed: what the dpkg-query stand-in says of every package.
  void fakes(bool installed) {
    script("dpkg-query", installed ? "printf 'install ok installed'" : "exit 1");
    script("sudo", "exec \"$@\"");
    script("npm", "exit 0");
    // Writes a line of progress as apt does, and notes how it was called.
    script("apt-get", "echo \"$*\" >>'" + tree_.File("apt-calls") + "'\n"
                      "echo \"apt: $1 $DEBIAN_FRONTEND\"");
  }
  // Runs the script; its standard output and error, its status in *status.
  std::string run(int* status) {
    const std::string out = tree_.File("out");
    const std::string cmd = "PATH='" + tree_.File("bin") + "':\"$PATH\" bash '" KORVANE_SOURCE_DIR
                            "/scripts/install-deps.sh' --programs >'" + out + "' 2>&1";
    *status = std::system(cmd.c_str());
    return ReadFile(out);
  }
  std::vector<std::string> aptCalls() {
    return fs::exists(tree_.File("apt-calls")) ? lines(ReadFile(tree_.File("apt-calls"))) : std::vector<std::string>{};
  }

  TempTree tree_;

 private:
  void script(const std::string& name, const std::string& body) {
    const std::string path = tree_.Write("bin/" + name, "#!/bin/sh\n" + body + "\n");
    fs::permissions(path, fs::perms::owner_all);
  }
};

// apt's own lines reach the terminal between the script's, not a quiet apt
// whose output is thrown away.
TEST_F(InstallDeps, AptsProgressIsShown) {
  fakes(false);
  int status = 0;
  const std::string out = run(&status);
  ASSERT_EQ(status, 0) << out;
  const std::vector<std::string> got = lines(out);
  ASSERT_EQ(got.size(), 6u) << out;
  EXPECT_EQ(got[0].rfind("install-deps: installing build-essential cmake ", 0), 0u) << got[0];
  EXPECT_EQ(got[1], "install-deps: apt-get update");
  EXPECT_EQ(got[2], "apt: update noninteractive");
  EXPECT_EQ(got[3].rfind("install-deps: apt-get install (", 0), 0u) << got[3];
  EXPECT_EQ(got[4], "apt: install noninteractive");
  EXPECT_EQ(got[5], "install-deps: done");
  const std::vector<std::string> calls = aptCalls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0], "update");
  EXPECT_EQ(calls[1].rfind("install -y --no-install-recommends build-essential ", 0), 0u) << calls[1];
}

TEST_F(InstallDeps, NothingMissingAsksAptNothingAndSaysSo) {
  fakes(true);
  int status = 0;
  EXPECT_EQ(run(&status), "install-deps: every package is installed\n");
  EXPECT_EQ(status, 0);
  EXPECT_TRUE(aptCalls().empty());
}

}  // namespace
