// The page handlers' shared pieces: the row records the pages list, the
// dashboard page (renderDash) with its title and generated dashboard, and
// the open-alert keys of the alerts pages. Called on connection threads; each
// call works on its own page data.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "apis/pages/render.h"
#include "cal/metric_info.h"
#include "httpd/types.h"
#include "models/agent_reports.h"
#include "models/dashboards.h"
#include "models/sources.h"
#include "util/json.h"

namespace apis {

// One row of the sources page.
struct sourceInfo {
  std::string Name;
  std::uint64_t Last = 0;
  std::uint64_t Warn = 0;
  std::uint64_t Crit = 0;
  bool Down = false;

  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("name", s.Name);
    v("last", s.Last);
    v("nwarn", s.Warn);
    v("ncrit", s.Crit);
    v("down", s.Down);
  }
};

// The data of the graph page.
struct graphInfo {
  std::uint64_t DashId = 0;
  std::uint64_t GraphId = 0;
  models::Graph Config;
  cal::MetricInfo MetricInfo;
  std::vector<std::uint64_t> AlertStatus;

  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("dashId", s.DashId);
    v("graphId", s.GraphId);
    v("graphConfig", s.Config);
    v("metricInfo", s.MetricInfo);
    v("alertStatus", s.AlertStatus, util::json::kOmitEmpty);
  }
};

sourceInfo AddSource(const models::Source& s, const std::vector<models::AlertingDash>& counts,
                     const std::vector<models::AlertDown>& downs);
std::vector<std::string> MetricsInDash(const models::Dashboard& d);
std::string MetricInfoJson(const std::vector<std::string>& names);
models::Dashboard AutogenDash(const std::string& source, const std::vector<std::string>& metrics);
std::pair<std::string, int> GetPageTitleAndSidebarIndexForDash(const models::Dashboard& d, bool withItemLink);

// A source group's stored pattern and the words to show beside it ("": none).
struct PatternNote {
  std::string pattern;
  std::string advice;
};
// Renders the dashboard page, or the error page; with a note's words beside
// a group's graphs.
void RenderDash(const WebContext& web, const models::Dashboard& d, const std::optional<models::SourceInfo>& info,
                httpd::ResponseWriter& w, const PatternNote& note = {});

// Adds the open-alert keys; false after it has rendered the error page.
bool FillOpenAlerts(const WebContext& web, RenderData* data, httpd::ResponseWriter& w);

// A script value of v (its compact JSON); false after the error page.
template <class T>
bool SetScript(const WebContext& web, RenderData* data, const std::string& key, const std::string& tag, const T& v,
               httpd::ResponseWriter& w);

// The fixed part of the settings pages' titles.
inline constexpr const char* kSettingsLink = "<a href=\"/settings\" class=\"cf-hl\">System Settings</a>";

}  // namespace apis

#include "apis/store/settings.h"

namespace apis {

template <class T>
bool SetScript(const WebContext& web, RenderData* data, const std::string& key, const std::string& tag, const T& v,
               httpd::ResponseWriter& w) {
  auto [json, err] = MakeJson(tag, v);
  if (err) {
    Render500(web, w);
    return false;
  }
  data->Set(key, tmpl::Value::Script(json));
  return true;
}

}  // namespace apis
