#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "../common/temp_tree.h"
#include "util/fd_limit.h"

namespace {

// The lowest pids.max on the path of the process's cgroup, for cgroup v2 and
// for v1's pids controller; "max", a missing file or another controller set
// no limit.
TEST(CgroupPidsMax, LowestLimitOnTheCgroupsPath) {
  struct {
    const char* name;
    const char* procSelfCgroup;
    std::vector<std::pair<const char*, const char*>> files;  // under the root: pids.max files
    std::uint64_t want;
  } cases[] = {
      {"v2, own limit", "0::/system.slice/korvane.service\n", {{"system.slice/korvane.service/pids.max", "3000\n"}},
       3000},
      {"v2, a lower one above", "0::/system.slice/korvane.service\n",
       {{"system.slice/pids.max", "700\n"}, {"system.slice/korvane.service/pids.max", "max\n"}}, 700},
      {"v2, max everywhere", "0::/a/b\n", {{"a/pids.max", "max\n"}, {"a/b/pids.max", "max\n"}}, 0},
      // A container sees its own cgroup as the root: its limit lies there.
      {"v2, the root itself", "0::/\n", {{"pids.max", "400\n"}}, 400},
      {"v2, at the root and below", "0::/a\n", {{"pids.max", "400\n"}, {"a/pids.max", "900\n"}}, 400},
      {"v2, no files", "0::/a/b\n", {}, 0},
      {"v1 pids controller", "12:memory:/m\n7:pids:/user/x\n0::/\n", {{"pids/user/x/pids.max", "512\n"}}, 512},
      {"v1, another controller's path", "4:memory:/m\n", {{"memory/m/pids.max", "100\n"}}, 0},
      {"v1, the root itself", "7:pids:/\n", {{"pids/pids.max", "400\n"}}, 400},
      {"v1 and v2, the lower", "7:pids:/p\n0::/q\n", {{"pids/p/pids.max", "900\n"}, {"q/pids.max", "800\n"}}, 800},
      {"garbage", "nonsense\n::\n", {{"pids.max", "x\n"}}, 0},
  };
  for (const auto& c : cases) {
    korvane_test::TempTree tree;
    for (const auto& [rel, text] : c.files) tree.Write(rel, text);
    EXPECT_EQ(util::CgroupPidsMax(c.procSelfCgroup, tree.Path()), c.want) << c.name;
  }
}

}  // namespace
