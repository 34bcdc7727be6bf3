// `cmake --install` over an existing tree keeps the operator's configuration:
// a file that differs from its sample stays as it is and the sample goes
// beside it as <name>.sample; a missing file gets the sample. Installs only
// the component of the configuration files, as a whole install runs it.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "../common/temp_tree.h"

namespace {

namespace fs = std::filesystem;
using korvane_test::ReadFile;
using korvane_test::TempTree;

std::string sample(const char* name) { return ReadFile(std::string(KORVANE_SOURCE_DIR) + "/etc/korvane/" + name); }

// Runs the install of the configuration component; its output goes to log.
int installConfig(const std::string& destdir, const std::string& prefix, const std::string& log) {
  std::string cmd = (destdir.empty() ? "" : "DESTDIR='" + destdir + "' ") + "'" + KORVANE_CMAKE + "' --install '" +
                    KORVANE_BINARY_DIR + "' --component config --prefix '" + prefix + "' >>'" + log + "' 2>&1";
  return std::system(cmd.c_str());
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
    EXPECT_EQ(ReadFile(etc + "agent.cfg"), sample("agent.cfg"));
    EXPECT_FALSE(fs::exists(etc + "agent.cfg.sample"));

    // A file removed is installed again from the sample.
    fs::remove(etc + "agent.cfg");
    ASSERT_EQ(installConfig(destdir, prefix, log), 0) << ReadFile(log);
    EXPECT_EQ(ReadFile(etc + "agent.cfg"), sample("agent.cfg"));
    EXPECT_EQ(ReadFile(etc + "server.cfg"), mine);
  }
}

}  // namespace
