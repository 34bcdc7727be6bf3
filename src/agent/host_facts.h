// Host facts for the source-information report: CPUs (/proc/cpuinfo), the
// operating system (lsb_release -d, /etc/redhat-release, /etc/issue), the
// host name and the up, non-loopback interfaces with their addresses. The
// Parse*/OsFrom* functions are pure (tests feed fixtures); the rest asks the
// live system. Main thread only.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace agent {

struct CpuFacts {
  int count = 0;
  std::string model;
};
CpuFacts ParseCpuinfo(std::string_view text);
CpuFacts ReadCpuinfo();

// "Linux, <description>" from lsb_release's output; empty when none remains.
std::string OsFromLsbRelease(std::string_view output);
std::string OsFromRedhatRelease(std::string_view text);
std::string OsFromIssue(std::string_view text);
std::string DetectOs();

struct InterfaceFacts {
  std::string name;
  std::vector<std::string> addrs;  // CIDR texts
};
std::vector<InterfaceFacts> ListInterfaces();

// Runs argv (searched in PATH) with an empty signal mask; stdout into *out.
// nullopt when it could not be started; else its exit status (-1: signalled).
std::optional<int> RunCommand(const std::vector<std::string>& argv, std::string* out);

}  // namespace agent
