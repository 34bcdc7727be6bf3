// The dashboard pages (a source's, a source group's, a user dashboard), the
// graph page, and the lists of user dashboards and source groups.
#include <charconv>
#include <map>
#include <string>
#include <vector>

#include "apis/pages/handlers.h"
#include "apis/pages/pages.h"
#include "apis/store/storage_steps.h"
#include "apis/web/web_state.h"
#include "dal/alert_state.h"
#include "dal/dashboards.h"
#include "dal/main_db.h"
#include "dal/series_table.h"
#include "dal/source_groups.h"
#include "dal/sources.h"
#include "models/source_pattern.h"
#include "models/password_filter.h"
#include "util/log.h"

namespace apis {
namespace {

// One row of the dashboards page.
struct dashInfo {
  // Warn and Crit stay 0 for a dashboard that has no entry in the alert counts.
  std::uint64_t Id = 0;
  std::string Name;
  std::uint64_t Warn = 0;
  std::uint64_t Crit = 0;

  // Names each member for the visitor v under the key it carries in the rows' JSON, so the page
  // reads id, name, nwarn and ncrit.
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("id", s.Id);
    v("name", s.Name);
    v("nwarn", s.Warn);
    v("ncrit", s.Crit);
  }
};

// One row of the source groups page.
struct sgInfo {
  std::string Name;
  std::uint64_t Type = 0;
  std::uint64_t Warn = 0;
  std::uint64_t Crit = 0;

  // The same keys as a dashboard row, with type in place of id, since a group's page link is its
  // name.
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("name", s.Name);
    v("type", s.Type);
    v("nwarn", s.Warn);
    v("ncrit", s.Crit);
  }
};

// An unsigned decimal id; the failure's text otherwise.
std::string ParseId(const std::string& text, std::uint64_t* out) {
  // The whole text must be digits: from_chars stops at the first non-digit, so "12a" leaves p
  // short of end and gives "invalid syntax", and an empty text does too. Twenty nines overflow 64
  // bits and give "value out of range". An empty result means *out holds the id.
  const char* end = text.data() + text.size();
  auto [p, ec] = std::from_chars(text.data(), end, *out);
  if (ec == std::errc::result_out_of_range) return "value out of range";
  if (ec != std::errc() || p != end || text.empty()) return "invalid syntax";
  return "";
}

// Host information counts only when it was read and has version 1. Values
// of credential headers of a URL check never reach a page.
std::optional<models::SourceInfo> CountingInfo(std::pair<models::SourceInfo, util::Error> read) {
  auto& [info, err] = read;
  // A failed read and a version other than 1 both leave the page without host information rather
  // than failing it.
  if (err || info.Version != 1) return std::nullopt;
  if (info.URLCheckInfo) {
    for (auto& h : info.URLCheckInfo->Headers) {
      // The mask is written into this function's own pair, the one returned, keeping the header's
      // name and replacing only its value.
      if (models::IsCredentialHeader(h[0])) h[1] = models::kPasswordMask;
    }
  }
  return info;
}

}  // namespace

// One name per graph metric, in graph order; a metric drawn in two graphs is listed twice.
std::vector<std::string> MetricsInDash(const models::Dashboard& d) {
  std::vector<std::string> names;
  names.reserve(150);
  for (const models::Graph& g : d.Graphs) {
    for (const models::GraphMetric& m : g.Metrics) names.push_back(m.Metric);
  }
  return names;
}

std::string MetricInfoJson(const std::vector<std::string>& names) {
  std::string out;
  // A failed encoding is logged and the page gets an empty object, so the dashboard still renders
  // without metric details.
  if (util::Error e = util::json::Encode(cal::GetMetricInfo(names), &out)) {
    util::Logf("error marshalling metric info: {}", e);
    return "{}";
  }
  return out;
}

// Id 0 marks a dashboard with no stored record, so RenderDash skips its alert status. There is one
// graph per metric, named after it, each drawing that metric of this source alone.
models::Dashboard AutogenDash(const std::string& source, const std::vector<std::string>& metrics) {
  models::Dashboard d;
  d.Id = 0;
  d.Name = source;
  d.DashType = models::kDashSource;
  for (const std::string& m : metrics) {
    models::Graph g;
    g.Name = m;
    models::GraphMetric gm;
    gm.SourceType = 0;
    gm.Source = source;
    gm.Metric = m;
    gm.CombineType = 0;
    g.Metrics.push_back(std::move(gm));
    d.Graphs.push_back(std::move(g));
  }
  return d;
}

// Names are HTML-escaped wherever they stand in the title; in a link target
// the name is one percent-encoded path segment, so a name holding "/", "?"
// or "#" still leads to its own page.
std::pair<std::string, int> GetPageTitleAndSidebarIndexForDash(const models::Dashboard& d, bool withItemLink) {
  const std::string name = HtmlEscape(d.Name);
  // The segment is escaped twice, percent-encoding first and then HTML, because it sits inside an
  // href attribute.
  const std::string seg = HtmlEscape(PathSegment(d.Name));
  std::string section, item;
  int index = 0;
  // The index returned selects the sidebar entry in render.cpp: 1 Sources, 2 Source Groups, 3
  // Custom Dashboards.
  switch (d.DashType) {
    case models::kDashSource:
      section = "<a href=\"/sources\" class=\"cf-hl\">Sources</a>";
      item = "<a href=\"/source/" + seg + "\" class=\"cf-hl\">" + name + "</a>";
      index = 1;
      break;
    case models::kDashSourceGroup:
      section = "<a href=\"/sourcegroups\" class=\"cf-hl\">Source Groups</a>";
      item = "<a href=\"/sourcegroup/" + seg + "\" class=\"cf-hl\">" + name + "</a>";
      index = 2;
      break;
    case models::kDashUser:
      section = "<a href=\"/dashes\" class=\"cf-hl\">Dashboards</a>";
      item = "<a href=\"/dash/" + std::to_string(d.Id) + "\" class=\"cf-hl\">" + name + "</a>";
      index = 3;
      break;
    default:
      // Any other kind has no section link and selects entry 0. With withItemLink set, the title
      // is the separator alone, leaving the caller to append.
      return {std::string(kBreadcrumbSep) + (withItemLink ? "" : name), 0};
  }
  // withItemLink is set by the graph page, where the dashboard is a step back, so its name becomes
  // a link; on the dashboard's own page it is plain text.
  return {section + std::string(kBreadcrumbSep) + (withItemLink ? item : name), index};
}

void RenderDash(const WebContext& web, const models::Dashboard& d, const std::optional<models::SourceInfo>& info,
                httpd::ResponseWriter& w, const PatternNote& note) {
  std::uint64_t downAt = 0;
  // Down status is looked up by the dashboard's name; not found means the source is not down and
  // shows as 0, while any other storage error fails the page.
  if (auto [at, err] = web.OnStorage([&](dal::MainDB& db) { return db.Alerts().CheckAlertDown(d.Name); });
      err == dal::ErrNotFound) {
    downAt = 0;
  } else if (err) {
    return Render500(web, w);
  } else {
    downAt = at;
  }
  std::string alertStatus = "{}";
  if (d.Id != 0) {
    auto [status, err] = web.OnStorage([&](dal::MainDB& db) { return db.Alerts().GetAlertStatusForDash(d.Id); });
    if (err) return Render500(web, w);
    auto [json, jerr] = MakeJson("renderDash", status);
    if (jerr) return Render500(web, w);
    alertStatus = json;
  }
  auto [dashConfig, jerr] = MakeJson("renderDash", d);
  if (jerr) return Render500(web, w);
  // false: the dashboard is the current page, so its name in the breadcrumb is not a link.
  auto [title, index] = GetPageTitleAndSidebarIndexForDash(d, false);

  RenderData data;
  data.Init(web, index);
  data.Set("pageTitle", tmpl::Value::Html(title));
  data.Set("headTitle", tmpl::Value::Text(d.Name));
  data.Set("dashConfig", tmpl::Value::Script(dashConfig));
  data.Set("alertStatus", tmpl::Value::Script(alertStatus));
  data.Set("metricInfo", tmpl::Value::Script(MetricInfoJson(MetricsInDash(d))));
  data.Set("downAt", tmpl::Value::Uint(downAt));
  // Without host information the template gets no info key at all, not an empty one.
  if (info) data.Set("info", tmpl::From(*info));
  // Empty advice means the pattern needs no note, so the pattern text, advice and group form link
  // are all left out.
  if (!note.advice.empty()) {
    data.Set("patternText", tmpl::Value::Text(note.pattern));
    data.Set("patternAdvice", tmpl::Value::Text(note.advice));
    data.Set("groupForm", tmpl::Value::Text("/manage/sourcegroups#k-sg-" + PathSegment(d.Name)));
  }
  Render(web, w, "dashboard.html", data);
}

void HandleSource(const WebContext& web, httpd::ResponseWriter& w, httpd::Request& r) {
  const std::string& name = r.vars["name"];
  // Not found means no such source and gives 404; a zero id means a known source with no stored
  // dashboard.
  auto [dashId, err] = web.OnStorage([&](dal::MainDB& db) { return DashIdForSource(db, name); });
  if (err == dal::ErrNotFound) return httpd::NotFound(w, r);
  if (err) return Render500(web, w);
  // Read before choosing the path, but only a stored dashboard's page shows it.
  std::optional<models::SourceInfo> info =
      CountingInfo(web.OnStorage([&](dal::MainDB& db) { return db.Sources().GetSourceInfo(name); }));
  if (dashId != 0) {
    auto [dash, derr] = web.OnStorage([&, id = dashId](dal::MainDB& db) { return db.Dashboards().GetDash(id); });
    if (derr) return Render500(web, w);
    return RenderDash(web, dash, info, w);
  }
  // Without a stored dashboard, the page is built from every metric recorded for the source, one
  // graph each.
  auto [metrics, merr] = web.OnStorage([&](dal::MainDB& db) { return db.Series().GetMetricsForSource(name); });
  if (merr) return Render500(web, w);
  RenderDash(web, AutogenDash(name, metrics), std::nullopt, w);
}

void HandleDash(const WebContext& web, httpd::ResponseWriter& w, httpd::Request& r) {
  const std::string& text = r.vars["id"];
  std::uint64_t id = 0;
  // A non-numeric or overflowing id gives a 500 page here, while the graph page answers the same
  // input with 404.
  if (std::string bad = ParseId(text, &id); !bad.empty()) {
    util::Logf("hDash: bad dash id [{}]: {}", text, bad);
    return Render500(web, w);
  }
  auto [dash, err] = web.OnStorage([&](dal::MainDB& db) { return db.Dashboards().GetDash(id); });
  if (err == dal::ErrNotFound) return httpd::NotFound(w, r);
  if (err) return Render500(web, w);
  // The host information is looked up by dashboard id; a failed read only drops it from the page.
  RenderDash(web, dash,
             CountingInfo(web.OnStorage([&](dal::MainDB& db) { return db.Sources().GetSourceInfoForDash(id); })), w);
}

namespace {

// The page of a group that shows no graphs (nosources.html): titled with the
// group's name, with the way to its form in the group editor (which gives
// each group's form the id "k-sg-" and its name).
RenderData GroupWithoutGraphs(const WebContext& web, const std::string& name) {
  models::Dashboard d;
  d.Name = name;
  d.DashType = models::kDashSourceGroup;
  // The stub dashboard carries only a name and a kind, so the title has the Source Groups section
  // and the group's name.
  auto [title, index] = GetPageTitleAndSidebarIndexForDash(d, false);
  RenderData data;
  data.Init(web, index);
  data.Set("pageTitle", tmpl::Value::Html(title));
  data.Set("headTitle", tmpl::Value::Text(name));
  data.Set("groupName", tmpl::Value::Text(name));
  data.Set("groupForm", tmpl::Value::Text("/manage/sourcegroups#k-sg-" + PathSegment(name)));
  return data;
}

// The page of a group whose stored pattern is refused: the pattern and the
// words of the check, with the way to the group's form.
void RenderRefusedPattern(const WebContext& web, httpd::ResponseWriter& w, const std::string& name) {
  // Only a POSIX-pattern group whose stored pattern the check objects to gets this page; a failed
  // read, another kind of group or a pattern with no problem text all render 500.
  auto [group, err] = web.OnStorage([&](dal::MainDB& db) { return db.SourceGroups().GetSourceGroup(name); });
  const auto* rx = std::get_if<models::SourceGroupPosixRx>(&group);
  const std::string why = rx == nullptr ? "" : dal::StoredPatternProblem(rx->Type, rx->Regex);
  if (err || why.empty()) return Render500(web, w);
  RenderData data = GroupWithoutGraphs(web, name);
  // rx is non-null here, since a null rx leaves why empty and returns above.
  data.Set("refusedPattern", tmpl::Value::Text(rx->Regex));
  data.Set("refusedWhy", tmpl::Value::Text(why));
  Render(web, w, "nosources.html", data);
}

// The page of a group whose members are still being found (its pattern is
// being matched against new source names): the words, and a reload.
void RenderPendingMembers(const WebContext& web, httpd::ResponseWriter& w, const std::string& name,
                          const util::Error& err) {
  RenderData data = GroupWithoutGraphs(web, name);
  std::string words = err.Message();
  // The error's message starts the sentence on the page, so only its first character is raised;
  // the unsigned char cast keeps toupper defined for bytes above 127.
  if (!words.empty()) words[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(words[0])));
  data.Set("pendingWhy", tmpl::Value::Text(words));
  Render(web, w, "nosources.html", data);
}

}  // namespace

void HandleSourceGroup(const WebContext& web, httpd::ResponseWriter& w, httpd::Request& r) {
  const std::string& name = r.vars["name"];
  // The checks run in order: missing group gives 404, refused pattern or pending members get their
  // own pages, and any other error gives 500. A group with no sources shows nosources.html instead
  // of graphs.
  auto [has, err] = web.OnStorage([&](dal::MainDB& db) { return db.SourceGroups().SourceGroupHasSources(name); });
  if (err == dal::ErrNotFound) return httpd::NotFound(w, r);
  if (err.Is(dal::ErrPatternRefused)) return RenderRefusedPattern(web, w, name);
  if (err.Is(dal::ErrPatternPending)) return RenderPendingMembers(web, w, name, err);
  if (err) return Render500(web, w);
  if (!has) return Render(web, w, "nosources.html", GroupWithoutGraphs(web, name));
  // A group that has sources but whose dashboard id is 0 is treated as a server error, not a
  // missing page.
  auto [dashId, ierr] = web.OnStorage([&](dal::MainDB& db) { return db.SourceGroups().GetSourceGroupDashId(name); });
  if (ierr == dal::ErrNotFound) return httpd::NotFound(w, r);
  if (ierr || dashId == 0) return Render500(web, w);
  auto [dash, derr] = web.OnStorage([&, id = dashId](dal::MainDB& db) { return db.Dashboards().GetDash(id); });
  if (derr) return Render500(web, w);
  // A stored pattern read as the C library read it, in a form a new pattern
  // may not take: the words beside its graphs.
  PatternNote note;
  // A failed read or a non-pattern group leaves the note empty, and the dashboard renders without
  // pattern words.
  auto [group, gerr] = web.OnStorage([&](dal::MainDB& db) { return db.SourceGroups().GetSourceGroup(name); });
  if (const auto* rx = std::get_if<models::SourceGroupPosixRx>(&group); !gerr && rx != nullptr) {
    note = {rx->Regex, models::SourcePatternAdvice(rx->Regex)};
  }
  RenderDash(web, dash, std::nullopt, w, note);
}

void HandleGraph(const WebContext& web, httpd::ResponseWriter& w, httpd::Request& r) {
  const std::string& text = r.vars["id"];
  std::uint64_t id = 0;
  // Unparsable ids and id 0 both answer 404, since no graph can have either.
  if (!ParseId(text, &id).empty() || id == 0) {
    util::Logf("web: bad graph id [{}]", text);
    return httpd::NotFound(w, r);
  }
  auto [graph, err] = web.OnStorage([&](dal::MainDB& db) { return db.Dashboards().GetGraph(id); });
  if (err) {
    util::Logf("web: error from dal: {}", err);
    return Render500(web, w);
  }
  // A read that succeeds with no graph means the id is unknown.
  if (!graph) return httpd::NotFound(w, r);
  auto [status, serr] = web.OnStorage([&](dal::MainDB& db) { return db.Alerts().GetAlertStatusForGraph(id); });
  // No alert status for this graph is normal and yields an empty status; other errors fail the
  // page.
  if (serr == dal::ErrNotFound) {
    status.clear();
  } else if (serr) {
    return Render500(web, w);
  }
  auto [dash, derr] =
      web.OnStorage([&, id = graph->DashId](dal::MainDB& db) { return db.Dashboards().GetDashWithoutGraph(id); });
  if (derr) return Render500(web, w);

  std::vector<std::string> names;
  for (const models::GraphMetric& m : graph->Metrics) names.push_back(m.Metric);
  // Only this graph's metrics are looked up, and the client gets the dashboard id to link back.
  graphInfo gi{.DashId = dash.Id, .GraphId = graph->Id, .Config = *graph,
               .MetricInfo = cal::GetMetricInfo(names), .AlertStatus = status};
  std::string request;
  if (util::Error e = util::json::Encode(gi, &request)) {
    util::Logf("web: json marshal: {}", e);
    return Render500(web, w);
  }
  // true: the dashboard is one step back from the graph, so its name is a link, and the graph's
  // escaped name follows as the last crumb.
  auto [title, index] = GetPageTitleAndSidebarIndexForDash(dash, true);
  title += std::string(kBreadcrumbSep) + HtmlEscape(graph->Name);

  RenderData data;
  data.Init(web, index);
  data.Set("request", tmpl::Value::Script(request));
  data.Set("pageTitle", tmpl::Value::Html(title));
  data.Set("headTitle", tmpl::Value::Text(dash.Name + " - " + graph->Name));
  Render(web, w, "graph.html", data);
}

void HandleDashes(const WebContext& web, httpd::ResponseWriter& w, httpd::Request&) {
  // User dashboards only, without graphs: the list needs just ids and names.
  auto [dashes, err] = web.OnStorage([](dal::MainDB& db) { return db.Dashboards().GetUserDashesWithoutGraphs(); });
  if (err) return Render500(web, w);
  auto [counts, cerr] =
      web.OnStorage([&](dal::MainDB& db) { return db.Alerts().GetAlertsForDashes(models::kDashUser); });
  if (cerr) return Render500(web, w);
  util::json::List<dashInfo> rows;
  for (const models::Dashboard& d : dashes) {
    dashInfo row{.Id = d.Id, .Name = d.Name};
    // The first count row with the same dashboard id supplies the numbers; dashboards with none
    // keep 0/0.
    for (const models::AlertingDash& c : counts) {
      if (c.DashId == d.Id) {
        row.Warn = c.Warn;
        row.Crit = c.Crit;
        break;
      }
    }
    rows.push_back(row);
  }
  RenderData data;
  auto [json, jerr] = MakeJson("hDashes", rows);
  if (jerr) return Render500(web, w);
  // 3 selects Custom Dashboards in the sidebar.
  data.Init(web, 3);
  data.Set("dashes", tmpl::Value::Script(json));
  Render(web, w, "user-dashes.html", data);
}

void HandleSourceGroups(const WebContext& web, httpd::ResponseWriter& w, httpd::Request&) {
  // Groups and their alert counts are matched by name, since group dashboards in the counts are
  // known by DashName.
  auto [groups, err] = web.OnStorage([](dal::MainDB& db) { return db.SourceGroups().GetAllSourceGroupsInfo(); });
  if (err) return Render500(web, w);
  auto [counts, cerr] =
      web.OnStorage([&](dal::MainDB& db) { return db.Alerts().GetAlertsForDashes(models::kDashSourceGroup); });
  if (cerr) return Render500(web, w);
  util::json::List<sgInfo> rows;
  for (const models::SourceGroup& g : groups) {
    sgInfo row{.Name = g.Name, .Type = g.Type};
    for (const models::AlertingDash& c : counts) {
      if (c.DashName == g.Name) {
        row.Warn = c.Warn;
        row.Crit = c.Crit;
        break;
      }
    }
    rows.push_back(row);
  }
  // The words of each stored pattern that the check refuses, by group name.
  auto [patternGroups, perr] = web.OnStorage(
      [](dal::MainDB& db) { return db.SourceGroups().GetSourceGroupsOfType(models::kSourceGroupPosixRx); });
  if (perr) return Render500(web, w);
  // Keyed by group name so the page can mark each refused row; groups whose pattern passes the
  // check are absent.
  std::map<std::string, std::string> refused;
  for (const dal::SourceGroupRecord& g : patternGroups) {
    const auto* rx = std::get_if<models::SourceGroupPosixRx>(&g);
    if (rx == nullptr) continue;
    if (std::string why = dal::StoredPatternProblem(rx->Type, rx->Regex); !why.empty()) refused.emplace(rx->Name, why);
  }
  RenderData data;
  auto [json, jerr] = MakeJson("hSourceGroups", rows);
  if (jerr) return Render500(web, w);
  data.Init(web, 2);
  data.Set("sourcegroups", tmpl::Value::Script(json));
  // When SetScript returns false the handler stops at once without rendering the source groups
  // page.
  if (!SetScript(web, &data, "refusedPatterns", "hSourceGroups", refused, w)) return;
  Render(web, w, "sourcegroups.html", data);
}

}  // namespace apis
