// `cmake --install` over an existing tree keeps the operator's configuration:
// a file that differs from its sample stays as it is and the sample goes
// beside it as <name>.sample; a missing file gets the sample. Installs only
// the component of the configuration files, as a whole install runs it; and
// the whole install, whose output ends with the files kept and the reminder
// to restart the programs that run.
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

std::string sample(const char* name) { return ReadFile(std::string(KORVANE_SOURCE_DIR) + "/etc/korvane/" + name); }

// Runs the install of the configuration component (of everything when
// component is empty); its output goes to log.
int installConfig(const std::string& destdir, const std::string& prefix, const std::string& log,
                  const std::string& component = "config") {
  std::string cmd = (destdir.empty() ? "" : "DESTDIR='" + destdir + "' ") + "'" + KORVANE_CMAKE + "' --install '" +
                    KORVANE_BINARY_DIR + "'" + (component.empty() ? "" : " --component " + component) +
                    " --prefix '" + prefix + "' >'" + log + "' 2>&1";
  return std::system(cmd.c_str());
}

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

const std::string kRestart =
    "-- Restart korvane-server and korvane-agent where they are running: until then they run the programs they "
    "started with.";

std::string keeping(const std::string& path) {
  return "-- Keeping: " + path + " (it differs from the sample; the new sample is " + path + ".sample)";
}

TEST(InstallConfig, AnExistingConfigurationIsKeptAndTheSamplePutBeside) {
  struct {
    const char* name;
    bool destdir;  // DESTDIR set: the tree lies below it
  } cases[] = {{"prefix", false}, {"DESTDIR and prefix", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempTree tree;
    const std::string log = tree.File("install.log");
    const std::string prefix = c.destdir ? "/opt/korvane" : tree.File("root");
    const std::string etc = (c.destdir ? tree.File("stage") + prefix : prefix) + "/etc/korvane/";
    const std::string destdir = c.destdir ? tree.File("stage") : "";

    ASSERT_EQ(installConfig(destdir, prefix, log), 0) << ReadFile(log);
    EXPECT_EQ(ReadFile(etc + "server.cfg"), sample("server.cfg"));
    EXPECT_EQ(ReadFile(etc + "agent.cfg"), sample("agent.cfg"));
    EXPECT_FALSE(fs::exists(etc + "server.cfg.sample"));

    // The operator's change survives the next install; the untouched agent.cfg
    // stays the sample and gets none beside it.
    const std::string mine = "listen.web-ui = 127.0.0.1:9090\n";
    korvane_test::WriteFile(etc + "server.cfg", mine);
    ASSERT_EQ(installConfig(destdir, prefix, log), 0) << ReadFile(log);
    EXPECT_EQ(ReadFile(etc + "server.cfg"), mine);
    EXPECT_EQ(ReadFile(etc + "server.cfg.sample"), sample("server.cfg"));
    std::vector<std::string> out = lines(ReadFile(log));
    ASSERT_GE(out.size(), 2u);
    EXPECT_EQ(out[out.size() - 2], keeping(etc + "server.cfg")) << ReadFile(log);
    EXPECT_EQ(out.back(), kRestart);
    EXPECT_EQ(ReadFile(etc + "agent.cfg"), sample("agent.cfg"));
    EXPECT_FALSE(fs::exists(etc + "agent.cfg.sample"));

    // A file removed is installed again from the sample.
    fs::remove(etc + "agent.cfg");
    ASSERT_EQ(installConfig(destdir, prefix, log), 0) << ReadFile(log);
    EXPECT_EQ(ReadFile(etc + "agent.cfg"), sample("agent.cfg"));
    EXPECT_EQ(ReadFile(etc + "server.cfg"), mine);
  }
}

// Installed over a running system, the whole install's last lines are the
// files it kept, then the reminder to restart the programs: nothing after
// them hides them.
TEST(InstallConfig, TheWholeInstallEndsWithTheFilesKeptAndTheRestart) {
  TempTree tree;
  const std::string log = tree.File("install.log");
  const std::string prefix = tree.File("root");
  const std::string etc = prefix + "/etc/korvane/";
  ASSERT_EQ(installConfig("", prefix, log, ""), 0) << ReadFile(log);
  EXPECT_TRUE(fs::exists(prefix + "/usr/sbin/korvane-server"));
  EXPECT_EQ(lines(ReadFile(log)).back(), kRestart) << "a first install keeps nothing";

  korvane_test::WriteFile(etc + "agent.cfg", "server = 192.0.2.10\n");
  korvane_test::WriteFile(etc + "server.cfg", "listen.web-ui = 127.0.0.1:9090\n");
  ASSERT_EQ(installConfig("", prefix, log, ""), 0) << ReadFile(log);
  const std::vector<std::string> out = lines(ReadFile(log));
  ASSERT_GE(out.size(), 3u);
  EXPECT_GT(out.size(), 10u) << "the whole tree is installed";
  EXPECT_EQ(std::vector<std::string>(out.end() - 3, out.end()),
            (std::vector<std::string>{keeping(etc + "agent.cfg"), keeping(etc + "server.cfg"), kRestart}))
      << ReadFile(log);
}

}  // namespace
