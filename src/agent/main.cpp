// korvane-agent's entry: the foreground test, daemonising, options, log,
// agent.cfg, then the main loop until SIGTERM or SIGINT.
#include <cstdio>
#include <cstring>
#include <random>


#include "agent/agent.h"
#include "agent/config.h"
#include "agent/options.h"
#include "agent/signals.h"
#include "agent/startup.h"
#include "util/http_client.h"
#include "util/log.h"

namespace {

// Step 2 and 3: options and the version banner; exits for -v, help and faults.
agent::Options parseOptionsOrExit(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  agent::Options opts;
  std::string message;
  switch (agent::ParseOptions(args, &opts, &message)) {
    case agent::OptionsResult::kOk:
      break;
    case agent::OptionsResult::kHelp:
      std::fputs(agent::UsageText(argv[0]).c_str(), stderr);
      std::exit(2);
    case agent::OptionsResult::kError:
      std::fprintf(stderr, "%s\n%s", message.c_str(), agent::UsageText(argv[0]).c_str());
      std::exit(2);
  }
  if (opts.version) {
    std::printf("Korvane server monitoring agent * %s *\n", agent::kBuildStamp);
    std::exit(0);
  }
  return opts;
}

}  // namespace

int main(int argc, char** argv) {
  const bool foreground = argc > 1 && std::strcmp(argv[1], "-f") == 0;
  if (!foreground) agent::Daemonise();
  // Before any thread or library starts, so every thread inherits the mask.
  agent::BlockAllSignals();

  agent::Options opts = parseOptionsOrExit(argc, argv);
  agent::InitLog(opts.suffix);

  agent::Settings settings;
  cal::ConfigData config;
  if (auto err = agent::ReadConfigFile(agent::kConfigPath, &config, &settings)) agent::SayAndExit(err.Message());
  if (!opts.suffix.empty()) {
    settings.name += opts.suffix;
    util::Logf("updating agent name to [{}]", settings.name);
  }
  std::mt19937_64 random(static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count()));
  agent::InitAccessLogs(config, &settings);

  if (auto err = util::http::GlobalInit()) agent::SayAndExit(err.Message());
  {
    const auto n = settings.report_interval.count();
    std::uniform_int_distribution<std::int64_t> delay(0, n - 1);
    agent::Agent agent(settings);
    agent::BlockedSignalWaiter signals;
    const auto initial_delay = std::chrono::seconds(delay(random));
    if (!agent::MainLoop(agent.Hooks(), agent.Timing(initial_delay), signals, util::SystemClock(), random()).Run()) {
      // The access-log thread still runs and uses the agent: end here, before
      // anything it touches is destroyed.
      std::_Exit(0);
    }
  }
  return 0;
}
