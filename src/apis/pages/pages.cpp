// The pages of open alerts, sources, event history, thresholds and the
// open-source notices.
#include <map>
#include <string>
#include <vector>

#include "apis/pages/handlers.h"
#include "apis/pages/pages.h"
#include "apis/store/wrappers.h"

namespace apis {

sourceInfo _addSource(const models::Source& s, const std::vector<models::AlertingDash>& counts,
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

bool fillOpenAlerts(RenderData* data, httpd::ResponseWriter& w) {
  auto [alerts, err1] = getAllAlerts();
  if (err1) return render500(w), false;
  auto [graphList, err2] = getAlertingGraphs();
  if (err2) return render500(w), false;
  std::map<std::string, models::Graph> graphs;
  for (models::Graph& g : graphList) graphs[std::to_string(g.Id)] = std::move(g);
  auto [dashes, err3] = getAlertingDashInfo();
  if (err3) return render500(w), false;
  auto [downs, err4] = getAlertDown();
  if (err4) return render500(w), false;
  const char* tag = "fillOpenAlerts";
  return setScript(data, "alerts", tag, alerts, w) && setScript(data, "graphs", tag, graphs, w) &&
         setScript(data, "dashes", tag, dashes, w) && setScript(data, "downs", tag, downs, w);
}

void hAlerts(httpd::ResponseWriter& w, httpd::Request&) {
  RenderData data;
  data.Init(5);
  if (!fillOpenAlerts(&data, w)) return;
  render(w, "alerts.html", data);
}

void hRoot(httpd::ResponseWriter& w, httpd::Request&) {
  RenderData data;
  data.Init(-1);
  if (!fillOpenAlerts(&data, w)) return;
  data.Set("headTitle", tmpl::Value::Text("Korvane"));
  data.Set("pageTitle", tmpl::Value::Text("Open Alerts"));
  render(w, "alerts.html", data);
}

void hSources(httpd::ResponseWriter& w, httpd::Request&) {
  auto [servers, err1] = getSources(0);
  if (err1) return render500(w);
  auto [services, err2] = getSources(1);
  if (err2) return render500(w);
  auto [counts, err3] = getAlertsForDashes(models::kDashSource);
  if (err3) return render500(w);
  auto [downs, err4] = getAlertDown();
  if (err4) return render500(w);

  std::vector<sourceInfo> serverRows, serviceRows, customRows;
  for (const models::Source& s : servers) {
    (s.Custom ? customRows : serverRows).push_back(_addSource(s, counts, downs));
  }
  for (const models::Source& s : services) serviceRows.push_back(_addSource(s, counts, downs));

  RenderData data;
  data.Init(1);
  data.Set("servers", tmpl::From(serverRows, util::json::kArrayIfEmpty));
  data.Set("services", tmpl::From(serviceRows, util::json::kArrayIfEmpty));
  data.Set("customs", tmpl::From(customRows, util::json::kArrayIfEmpty));
  render(w, "sources.html", data);
}

void hAlertHistory(httpd::ResponseWriter& w, httpd::Request&) {
  auto [entries, err] = getAlertEntries();
  if (err) return render500(w);
  RenderData data;
  auto [json, jerr] = makeJson("hAlertHistory", entries);
  if (jerr) return render500(w);
  data.Init(6);
  data.Set("alerts", tmpl::Value::Script(json));
  render(w, "alerthistory.html", data);
}

void hThresholds(httpd::ResponseWriter& w, httpd::Request&) {
  auto [rows, err] = getThresholdInfo();
  if (err) return render500(w);
  RenderData data;
  data.Init(7);
  data.Set("thresholds", tmpl::From(rows));
  render(w, "thresholds.html", data);
}

void hLicenses(httpd::ResponseWriter& w, httpd::Request&) {
  RenderData data;
  data.Init(-1);
  data.Set("pageTitle", tmpl::Value::Text("OSS Licenses"));
  data.Set("headTitle", tmpl::Value::Text("OSS Licenses"));
  render(w, "oss-licenses.html", data);
}

}  // namespace apis
