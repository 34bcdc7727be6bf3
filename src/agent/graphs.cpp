/*
 * Builds the ordered graph list of the agent's report and the dashboard signature from the same
 * object sets. BuildGraphsReport appends graphs through GraphList, whose shorthands differ only in
 * the three numeric codes they store. A chained NoNeg flags the graph just added. Graphs about one
 * object get one metric name per family prefix from withObject. Both public functions sort their
 * own copy of the groups, so the graphs and the signature list groups in the same order whatever
 * order the caller passes.
 */
#include "agent/graphs.h"

#include <algorithm>

#include "models/patterns.h"

namespace agent {
namespace {

using Names = std::vector<std::string>;

// Appends graphs to a vector it does not own. It holds the agent name by reference, so it must not
// outlive the string passed in.
class GraphList {
 public:
  GraphList(const std::string& agent_name, std::vector<models::Graph>* graphs) : name_(agent_name), graphs_(graphs) {}

  GraphList& Lines(const std::string& title, const Names& metrics) { return add(title, metrics, 0, 0, 0); }
  GraphList& PerSecLines(const std::string& title, const Names& metrics) { return add(title, metrics, 1, 1, 0); }
  GraphList& StackedArea(const std::string& title, const Names& metrics) { return add(title, metrics, 0, 0, 1); }
  GraphList& PerSecStackedArea(const std::string& title, const Names& metrics) { return add(title, metrics, 1, 1, 1); }
  // Marks the graph just appended: negative values shown as 0.
  void NoNeg() { graphs_->back().NoNeg = true; }

 private:
  // Returns *this so that NoNeg can be chained after it; NoNeg then flags this graph, which is the
  // last one in the vector.
  GraphList& add(const std::string& title, const Names& metrics, std::uint64_t gtype, std::uint64_t interval,
                 std::uint64_t ptype) {
    models::Graph g;
    g.GraphType = gtype;
    g.Interval = interval;
    g.PlotType = ptype;
    g.Name = models::GraphTitle(title);
    g.Metrics = models::MakeMetricConfig(name_, metrics);
    graphs_->push_back(std::move(g));
    return *this;
  }

  const std::string& name_;
  std::vector<models::Graph>* graphs_;
};

// Appends the object to each family prefix, in order: {"sys.disk.ops.read:",
// "sys.disk.ops.write:"} with "sda" gives "sys.disk.ops.read:sda" and "sys.disk.ops.write:sda".
Names withObject(std::initializer_list<const char*> families, const std::string& object) {
  Names out;
  for (const char* f : families) out.push_back(std::string(f) + object);
  return out;
}

}  // namespace

models::AgentReport BuildGraphsReport(const std::string& agent_name, const ObjectSets& sets, Names groups) {
  // Sorting the by-value copy leaves the caller's list alone and puts the HTTP graphs in name
  // order: groups {"web", "api"} give the "api" graphs first.
  std::sort(groups.begin(), groups.end());
  models::AgentReport report;
  report.Source = agent_name;
  GraphList g(agent_name, &report.Graphs);

  g.Lines("Load Average", {"sys.os.loadavg"});
  g.PerSecStackedArea("CPU Usage", {"sys.cpu.user", "sys.cpu.sys", "sys.cpu.iowait", "sys.cpu.steal", "sys.cpu.other",
                                    "sys.cpu.idle"})
      .NoNeg();
  // The temperature graph appears only when at least one zone was found, with one metric per zone
  // in the set's order.
  if (!sets.zones.empty()) {
    Names temps;
    for (const auto& z : sets.zones) temps.push_back("sys.hw.temp:" + z);
    g.Lines("System Temperatures", temps);
  }
  g.StackedArea("Memory Usage", {"sys.mem.used", "sys.mem.free", "sys.mem.buffers", "sys.mem.cached"});
  g.StackedArea("Processes", {"sys.os.procs.running", "sys.os.procs.sleeping", "sys.os.procs.diskwait",
                              "sys.os.procs.zombie", "sys.os.procs.other"});
  // Per-object graphs follow the order of each set; every disk and interface graph shows negative
  // values as 0.
  for (const auto& d : sets.disks) {
    g.PerSecLines("Disk IOPS - /dev/" + d, withObject({"sys.disk.ops.read:", "sys.disk.ops.write:"}, d)).NoNeg();
    g.PerSecLines("Disk Throughput - /dev/" + d, withObject({"sys.disk.bytes.read:", "sys.disk.bytes.write:"}, d))
        .NoNeg();
  }
  for (const auto& m : sets.mounts) {
    g.StackedArea("Filesystem Usage - " + m,
                  withObject({"sys.fs.bytes.used:", "sys.fs.bytes.reserved:", "sys.fs.bytes.free:"}, m));
    g.StackedArea("Filesystem Inodes - " + m, withObject({"sys.fs.inodes.used:", "sys.fs.inodes.free:"}, m));
  }
  g.StackedArea("TCP Connections",
                {"sys.net.tcp.listening", "sys.net.tcp.starting", "sys.net.tcp.established", "sys.net.tcp.ending"});
  for (const auto& i : sets.interfaces) {
    g.PerSecStackedArea("Network Bandwidth - " + i, withObject({"sys.net.rx.bytes:", "sys.net.tx.bytes:"}, i)).NoNeg();
    g.PerSecStackedArea("Network Packets - " + i, withObject({"sys.net.rx.packets:", "sys.net.tx.packets:"}, i))
        .NoNeg();
    g.PerSecLines("Network Errors - " + i, withObject({"sys.net.rx.errors:", "sys.net.rx.drops:",
                                                       "sys.net.tx.errors:", "sys.net.tx.drops:"},
                                                      i))
        .NoNeg();
  }
  if (sets.swap) g.Lines("Swap Usage", {"sys.mem.swap.used"});
  // Each group gets four graphs, and only the response-code graph is stacked.
  for (const auto& grp : groups) {
    g.StackedArea("HTTP Response Code (" + grp + ")",
                  withObject({"httpd.response.1xx:", "httpd.response.2xx:", "httpd.response.3xx:",
                              "httpd.response.4xx:", "httpd.response.5xx:"},
                             grp));
    g.Lines("HTTP Requests Per Second (" + grp + ")", {"httpd.requests.persec:" + grp});
    g.Lines("HTTP Unique Visitors Per Second (" + grp + ")", {"httpd.uniqueips.persec:" + grp});
    g.Lines("HTTP Sent Per Second (" + grp + ")", {"httpd.sentbytes.persec:" + grp});
  }
  return report;
}

// Takes the groups by value and sorts them as BuildGraphsReport does, so the same groups in any
// order give the same text.
std::string DashSignature(const ObjectSets& sets, Names groups) {
  std::sort(groups.begin(), groups.end());
  std::string out;
  bool first = true;
  // '#' goes before every name except the first one overall, not per set. Zones {"z0"}, disks
  // {"sda"}, no mounts, interfaces {"eth0"} and groups {"b", "a"} give "z0#sda#eth0#a#b". With no
  // names at all the result is empty.
  auto append = [&](const auto& names) {
    for (const auto& n : names) {
      if (!first) out += '#';
      out += n;
      first = false;
    }
  };
  append(sets.zones);
  append(sets.disks);
  append(sets.mounts);
  append(sets.interfaces);
  append(groups);
  return out;
}

}  // namespace agent
