// Command-line options of korvane-agent, parsed with the common single-dash
// convention: "-name" or "--name", a text value as "-name=value" or as the
// next argument, a switch alone or as "-name=true|false"; parsing stops at
// the first argument that is not an option ("--" is consumed). Pure; main
// thread at start-up.
#pragma once

#include <string>
#include <vector>

namespace agent {

struct Options {
  std::string suffix;
  bool version = false;
  bool foreground = false;
};

enum class OptionsResult { kOk, kHelp, kError };

// Parses args (the arguments after the program name). On kError *message
// holds the complaint; kHelp means -h or -help was given.
OptionsResult ParseOptions(const std::vector<std::string>& args, Options* out, std::string* message);

// The usage text listing the four options with their help texts.
std::string UsageText(const std::string& program);

}  // namespace agent
