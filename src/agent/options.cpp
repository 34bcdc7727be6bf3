/*
 * Parses the agent's command line by hand, in the single-dash style of the usage text.
 * ParseOptions walks the arguments left to right and fills the Options it is given in place, so a
 * flag given twice keeps its last value. The -h and -help flags return at once, before any later
 * argument is checked. UsageText only formats the help text and is not called by the parser.
 */
#include "agent/options.h"

#include <fmt/format.h>

namespace agent {
namespace {

bool parseBool(const std::string& v, bool* out) {
  // Only these six spellings count as true and the six below as false, so "yes" or "on" is refused
  // and the caller reports a parse error.
  if (v == "1" || v == "t" || v == "T" || v == "true" || v == "TRUE" || v == "True") {
    *out = true;
    return true;
  }
  if (v == "0" || v == "f" || v == "F" || v == "false" || v == "FALSE" || v == "False") {
    *out = false;
    return true;
  }
  return false;
}

}  // namespace

std::string UsageText(const std::string& program) {
  return fmt::format(
      "Usage of {}:\n"
      "  -f\trun in foreground\n"
      "  -suffix string\n"
      "    \thostname suffix for testing\n"
      "  -v\tversion\n"
      "  -version\n"
      "    \tversion\n",
      program);
}

OptionsResult ParseOptions(const std::vector<std::string>& args, Options* out, std::string* message) {
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // A lone "-" is shorter than two characters, so it ends parsing as an ordinary argument does.
    if (arg.size() < 2 || arg[0] != '-') break;  // first non-option ends parsing
    std::size_t dashes = arg[1] == '-' ? 2 : 1;
    if (dashes == 2 && arg.size() == 2) break;  // "--" terminates
    std::string name = arg.substr(dashes);
    // "---x" leaves the name "-x" and "-=x" leaves "=x"; both are syntax errors rather than
    // unknown flags.
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      *message = "bad flag syntax: " + arg;
      return OptionsResult::kError;
    }
    bool has_value = false;
    std::string value;
    if (auto eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      has_value = true;
    }
    // Help is returned even when the same command line holds bad flags further on.
    if (name == "h" || name == "help") return OptionsResult::kHelp;
    if (name == "suffix") {
      if (!has_value) {
        // Without "=", the next argument is always taken as the value, even one that starts with
        // "-"; "-suffix" as the last argument is an error.
        if (i + 1 >= args.size()) {
          *message = "flag needs an argument: -" + name;
          return OptionsResult::kError;
        }
        value = args[++i];
      }
      out->suffix = value;
      continue;
    }
    // Both "-v" and "-version" set the same field. For example, "-f=false" clears foreground,
    // while "-f=yes" fails in parseBool.
    bool* target = name == "v" ? &out->version
                   : name == "version" ? &out->version
                   : name == "f" ? &out->foreground
                                 : nullptr;
    if (!target) {
      *message = "flag provided but not defined: -" + name;
      return OptionsResult::kError;
    }
    if (!has_value) {
      *target = true;
    } else if (!parseBool(value, target)) {
      *message = fmt::format("invalid boolean value \"{}\" for -{}: parse error", value, name);
      return OptionsResult::kError;
    }
  }
  return OptionsResult::kOk;
}

}  // namespace agent
