/*
 * Builds the default dashboard of a new source group, checks and extracts a group record's POSIX
 * pattern, and creates or updates a group by visiting the record's variant. Each alternative goes
 * to its own storage operation through the context's OnStorage. An AWS record also gets a secret
 * step (a check before creation, the stored secret kept on update) and asks for an immediate fetch
 * only after storage reports success.
 */
#include "apis/webapi/group_ops.h"

#include <variant>

#include "apis/store/secrets.h"
#include "dal/cross_table_ops.h"
#include "dal/main_db.h"
#include "dal/source_groups.h"
#include "models/source_pattern.h"
#include "models/sources.h"

namespace apis {
namespace {

// One row of the default table: each field is copied into the graph of the same row, and ctype
// becomes the CombineType of every metric in that row.
struct defaultGraph {
  const char* name;
  std::uint64_t gtype, interval, ptype;
  std::vector<const char*> metrics;
  std::uint64_t ctype;
};

// A function-local static, built once on the first call and returned by reference, so every
// dashboard copies the same rows.
const std::vector<defaultGraph>& DefaultGraphs() {
  static const std::vector<defaultGraph> table = {
      {"Overall Load", 0, 0, 0, {"sys.os.loadavg"}, 1},
      {"CPU Usage",
       1,
       1,
       1,
       {"sys.cpu.user", "sys.cpu.sys", "sys.cpu.iowait", "sys.cpu.steal", "sys.cpu.other", "sys.cpu.idle"},
       2},
      {"Total Memory Usage", 0, 0, 1, {"sys.mem.used", "sys.mem.free", "sys.mem.buffers", "sys.mem.cached"}, 2},
      {"Active TCP Connections", 0, 0, 0, {"sys.net.tcp.established"}, 2},
      {"Network Bandwidth", 1, 1, 1, {"sys.net.tx.bytes:eth0", "sys.net.rx.bytes:eth0"}, 2},
      {"Total Running Processes", 0, 0, 0, {"sys.os.procs.running"}, 2},
      {"Total Filesystem Usage", 0, 0, 1, {"sys.fs.bytes.used:/", "sys.fs.bytes.reserved:/", "sys.fs.bytes.free:/"}, 2},
  };
  return table;
}

}  // namespace

models::Dashboard DefaultSourceGroupDash(const std::string& group) {
  models::Dashboard d;
  d.Name = group;
  d.DashType = 1;
  // For a group named "web" this yields seven graphs holding eighteen metrics in all, each with
  // Source "web"; the CPU Usage row alone gives six metrics that share CombineType 2.
  for (const defaultGraph& t : DefaultGraphs()) {
    models::Graph g;
    g.Name = t.name;
    g.GraphType = t.gtype;
    g.Interval = t.interval;
    g.PlotType = t.ptype;
    for (const char* metric : t.metrics) {
      models::GraphMetric m;
      m.SourceType = 1;
      m.Source = group;
      m.Metric = metric;
      m.CombineType = t.ctype;
      g.Metrics.push_back(std::move(m));
    }
    d.Graphs.push_back(std::move(g));
  }
  return d;
}

std::string IsValidRegex(const std::string& rx) {
  // An empty pattern is refused here, before it reaches models::SourcePatternProblem.
  if (rx.empty()) return "empty regex";
  return models::SourcePatternProblem(rx);
}

const std::string* PosixPattern(const SourceGroupRecord& g) {
  // The pointer points into g, so it is valid only while g lives and still holds this alternative.
  if (const auto* p = std::get_if<models::SourceGroupPosixRx>(&g)) return &p->Regex;
  return nullptr;
}

util::Error CreateGroup(const WebContext& web, const SourceGroupRecord& g, const models::Dashboard& dash) {
  struct creator {
    const WebContext& web;
    const models::Dashboard& dash;
    util::Error operator()(const models::SourceGroupList& r) const {
      return web.OnStorage([&](dal::MainDB& db) { return db.CrossTable().CreateSourceGroupList(r, dash); });
    }
    util::Error operator()(const models::SourceGroupShellRx& r) const {
      return web.OnStorage([&](dal::MainDB& db) { return db.CrossTable().CreateSourceGroupShellRx(r, dash); });
    }
    util::Error operator()(const models::SourceGroupPosixRx& r) const {
      return web.OnStorage([&](dal::MainDB& db) { return db.CrossTable().CreateSourceGroupPosixRx(r, dash); });
    }
    util::Error operator()(const models::SourceGroupAws& r) const {
      // The secret check runs on a copy and is given no stored record; a false result refuses the
      // creation before storage is touched.
      models::SourceGroupAws checked = r;
      if (!KeepStoredSecrets(&checked, nullptr)) return ErrSecretNeededAgain;
      util::Error err =
          web.OnStorage([&](dal::MainDB& db) { return db.CrossTable().CreateSourceGroupAws(r, dash); });
      // The fetch is requested only after the group is stored, so a failed write never triggers
      // one.
      if (!err) web.FetchGroupNow(r.Name);
      return err;
    }
  };
  return std::visit(creator{web, dash}, g);
}

util::Error UpdateGroup(const WebContext& web, const std::string& oldName, const SourceGroupRecord& g) {
  struct updater {
    const WebContext& web;
    const std::string& oldName;
    util::Error operator()(const models::SourceGroupList& r) const {
      return web.OnStorage([&](dal::MainDB& db) { return db.CrossTable().UpdateToSourceGroupList(oldName, r); });
    }
    util::Error operator()(const models::SourceGroupShellRx& r) const {
      return web.OnStorage([&](dal::MainDB& db) { return db.CrossTable().UpdateToSourceGroupShellRx(oldName, r); });
    }
    util::Error operator()(const models::SourceGroupPosixRx& r) const {
      return web.OnStorage([&](dal::MainDB& db) { return db.CrossTable().UpdateToSourceGroupPosixRx(oldName, r); });
    }
    util::Error operator()(const models::SourceGroupAws& r) const {
      util::Error err =
          web.OnStorage([&](dal::MainDB& db) { return UpdateToSourceGroupAwsKeepingSecret(db, oldName, r); });
      // r.Name is the new name, so a renamed AWS group is fetched under it rather than under
      // oldName.
      if (!err) web.FetchGroupNow(r.Name);
      return err;
    }
  };
  return std::visit(updater{web, oldName}, g);
}

}  // namespace apis
