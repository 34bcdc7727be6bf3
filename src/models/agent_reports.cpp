/*
 * Checks the three agent reports before they are used, returning the first problem found as a
 * sentence, or the empty text when the report is valid.
 */
#include "models/agent_reports.h"

#include <fmt/format.h>

namespace models {

std::string AgentReport::Problem(bool checkIds) const {
  if (Source.empty()) return "the report names no source";
  if (Graphs.empty()) return "the report holds no graph";
  // Graphs are checked in order and only the first invalid one is reported, counted from 1: index
  // 0 reads "graph 1".
  for (std::size_t i = 0; i < Graphs.size(); i++) {
    if (!Graphs[i].IsValid(checkIds)) {
      return fmt::format(
          "graph {} of the report is not complete or holds a value the server does not take: a title of 1 to 64 "
          "characters without \"<\" or \">\", a kind, an interval for a graph of rates, and each metric its source "
          "and metric",
          i + 1);
    }
  }
  return "";
}

std::string AgentInstanceReport::Problem() const {
  if (Source.empty()) return "the report names no source";
  if (InstanceId.empty()) return "the report holds no instance id";
  return "";
}

std::string AgentSourceInfoReport::Problem() const {
  if (Source.empty()) return "the report names no source";
  // Only version 1 passes; the default 0 is refused too.
  if (Info.Version != 1) {
    return fmt::format("the host description is of version {}; the server reads version 1", Info.Version);
  }
  return "";
}

}  // namespace models
