// The pages of open alerts, sources, event history, thresholds and the
// open-source notices.
#include "apis/pages/pages.h"

#include <map>
#include <string>
#include <vector>

#include "apis/pages/handlers.h"
#include "apis/store/storage_steps.h"
#include "apis/web/web_state.h"
#include "dal/alert_db.h"
#include "dal/alert_state.h"
#include "dal/dashboards.h"
#include "dal/main_db.h"
#include "dal/sources.h"

namespace apis {

// Builds one sources-page row: the warn and crit counts come from the first entry whose DashName
// equals the source's name, and stay zero when none matches; Down is set when any down entry names
// the source.
sourceInfo AddSource(const models::Source& s, const std::vector<models::AlertingDash>& counts,
                     const std::vector<models::AlertDown>& downs) {
  sourceInfo row{.Name = s.Name, .Last = s.Last};
  for (const models::AlertingDash& c : counts) {
    if (c.DashName == s.Name) {
      row.Warn = c.Warn;
      row.Crit = c.Crit;
      break;
    }
  }
  for (const models::AlertDown& d : downs) {
    if (d.Source == s.Name) {
      row.Down = true;
      break;
    }
  }
  return row;
}

// Reads the alerts, the alerting graphs, the dash info and the downs in that order. The first
// failed read renders the error page and returns false, so the caller writes nothing more.
bool FillOpenAlerts(const WebContext& web, RenderData* data, httpd::ResponseWriter& w) {
  auto [alerts, err1] = web.OnStorage([](dal::MainDB& db) { return db.Alerts().GetAllAlerts(); });
  // The comma operator renders the error page first, then yields false.
  if (err1) return Render500(web, w), false;
  auto [graphList, err2] = web.OnStorage([](dal::MainDB& db) { return db.Dashboards().GetAlertingGraphs(); });
  if (err2) return Render500(web, w), false;
  std::map<std::string, models::Graph> graphs;
  // Graphs are keyed by their id as decimal text (id 42 gives "42"), and a repeated id keeps the
  // last graph. The map orders keys as strings, so "10" comes before "9".
  for (models::Graph& g : graphList) graphs[std::to_string(g.Id)] = std::move(g);
  auto [dashes, err3] = web.OnStorage([](dal::MainDB& db) { return db.Dashboards().GetAlertingDashInfo(); });
  if (err3) return Render500(web, w), false;
  auto [downs, err4] = web.OnStorage([](dal::MainDB& db) { return db.Alerts().GetAlertDown(); });
  if (err4) return Render500(web, w), false;
  const char* tag = "fillOpenAlerts";
  // && stops at the first SetScript that fails, and that call has already rendered the error page,
  // so only one error reply is written.
  return SetScript(web, data, "alerts", tag, alerts, w) && SetScript(web, data, "graphs", tag, graphs, w) &&
         SetScript(web, data, "dashes", tag, dashes, w) && SetScript(web, data, "downs", tag, downs, w);
}

void HandleAlerts(const WebContext& web, httpd::ResponseWriter& w, httpd::Request&) {
  RenderData data;
  data.Init(web, 5);
  if (!FillOpenAlerts(web, &data, w)) return;
  Render(web, w, "alerts.html", data);
}

void HandleRoot(const WebContext& web, httpd::ResponseWriter& w, httpd::Request&) {
  RenderData data;
  data.Init(web, -1);
  if (!FillOpenAlerts(web, &data, w)) return;
  // The root page uses the alerts template but shows it under its own head and page titles.
  data.Set("headTitle", tmpl::Value::Text("Korvane"));
  data.Set("pageTitle", tmpl::Value::Text("Open Alerts"));
  Render(web, w, "alerts.html", data);
}

void HandleSources(const WebContext& web, httpd::ResponseWriter& w, httpd::Request&) {
  auto [servers, err1] = web.OnStorage([&](dal::MainDB& db) { return db.Sources().GetSources(0); });
  if (err1) return Render500(web, w);
  auto [services, err2] = web.OnStorage([&](dal::MainDB& db) { return db.Sources().GetSources(1); });
  if (err2) return Render500(web, w);
  auto [counts, err3] =
      web.OnStorage([&](dal::MainDB& db) { return db.Alerts().GetAlertsForDashes(models::kDashSource); });
  if (err3) return Render500(web, w);
  auto [downs, err4] = web.OnStorage([](dal::MainDB& db) { return db.Alerts().GetAlertDown(); });
  if (err4) return Render500(web, w);

  std::vector<sourceInfo> serverRows, serviceRows, customRows;
  // Sources from the first read are split by Custom into the server and custom rows; every source
  // from the second read becomes a service row.
  for (const models::Source& s : servers) {
    (s.Custom ? customRows : serverRows).push_back(AddSource(s, counts, downs));
  }
  for (const models::Source& s : services) serviceRows.push_back(AddSource(s, counts, downs));

  RenderData data;
  data.Init(web, 1);
  data.Set("servers", tmpl::From(serverRows, util::json::kArrayIfEmpty));
  data.Set("services", tmpl::From(serviceRows, util::json::kArrayIfEmpty));
  data.Set("customs", tmpl::From(customRows, util::json::kArrayIfEmpty));
  Render(web, w, "sources.html", data);
}

void HandleAlertHistory(const WebContext& web, httpd::ResponseWriter& w, httpd::Request&) {
  auto [entries, err] = web.OnAlertStorage([](dal::AlertDB& db) { return db.GetEntries(); });
  if (err) return Render500(web, w);
  RenderData data;
  // A JSON failure renders the error page in the same way as a storage failure, before any page
  // data is set.
  auto [json, jerr] = MakeJson("hAlertHistory", entries);
  if (jerr) return Render500(web, w);
  data.Init(web, 6);
  data.Set("alerts", tmpl::Value::Script(json));
  Render(web, w, "alerthistory.html", data);
}

void HandleThresholds(const WebContext& web, httpd::ResponseWriter& w, httpd::Request&) {
  // One storage read; on failure the handler ends after the error page.
  auto [rows, err] = web.OnStorage([](dal::MainDB& db) { return db.Dashboards().GetThresholdInfo(); });
  if (err) return Render500(web, w);
  RenderData data;
  data.Init(web, 7);
  data.Set("thresholds", tmpl::From(rows));
  Render(web, w, "thresholds.html", data);
}

// Reads no storage: only the two titles are set before the template is rendered.
void HandleLicenses(const WebContext& web, httpd::ResponseWriter& w, httpd::Request&) {
  RenderData data;
  data.Init(web, -1);
  data.Set("pageTitle", tmpl::Value::Text("OSS Licenses"));
  data.Set("headTitle", tmpl::Value::Text("OSS Licenses"));
  Render(web, w, "oss-licenses.html", data);
}

}  // namespace apis
