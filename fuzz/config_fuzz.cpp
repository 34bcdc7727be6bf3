// The key = value configuration reader shared by both programs, and the
// agent's checks of agent.cfg on top of it (server names are checked by a
// stand-in resolver: the fuzzer asks no name server).
#include "agent/config.h"
#include "cal/config.h"
#include "fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::QuietLog();
  const std::string path = fuzz::ScratchFile(fuzz::Text(data, size), ".cfg");
  cal::ConfigData config;
  if (!config.ReadFromFile(path)) {
    for (const auto& [key, value] : config) {
      FUZZ_CHECK(!key.empty() || config.count(key) == 1);
      FUZZ_CHECK(config.Get(key));
    }
    (void)config.GetPrefix("access_logs:");
  }
  cal::ConfigData agentData;
  agent::Settings settings;
  auto resolver = [](const std::string& host) {
    return host.find_first_of(" \t") == std::string::npos ? util::Error() : util::Error::New("no such host");
  };
  if (!agent::ReadConfigFile(path, &agentData, &settings, resolver)) agent::InitAccessLogs(agentData, &settings);
  return 0;
}
