// ObjectSets: what the main thread's collectors have found so far (disks,
// mount points, interfaces, thermal zones, whether swap is in use). The graph
// definitions and the dashboard signature are built from it. The sets only
// grow. Owned by the main thread; no other thread touches it.
#pragma once

#include <set>
#include <string>

namespace agent {

struct ObjectSets {
  std::set<std::string> disks;
  std::set<std::string> mounts;
  std::set<std::string> interfaces;
  std::set<std::string> zones;
  bool swap = false;
};

}  // namespace agent
