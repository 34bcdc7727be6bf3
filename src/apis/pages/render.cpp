/*
 * Builds the HTML template set, fills the data every page shares, and writes rendered pages to the
 * response. PageTemplates keeps the directory and the current set under a mutex. Load must run
 * first to record dir_ for Reload, and a debug server rebuilds the set before every render.
 * RenderData::Init adds the version, alert counts and sidebar, page handlers add their own keys,
 * and Render turns the map into one value for the named template. Errors while writing a page are
 * logged, not returned.
 */
#include "apis/pages/render.h"

#include <array>
#include <ctime>
#include <memory>
#include <mutex>
#include <span>
#include <utility>

#include "apis/store/settings.h"
#include "apis/store/storage_steps.h"
#include "apis/web/web_state.h"
#include "dal/config.h"
#include "dal/main_db.h"
#include "models/notify.h"
#include "tmpl/escape.h"
#include "tmpl/funcs.h"
#include "util/log.h"

namespace apis {
namespace {

struct SidebarRow {
  const char* title;
  const char* link;
  const char* icon;
  const char* pageTitle;
};

// The sidebar; entries 0, 4 and 9 are section headers.
constexpr std::array<SidebarRow, 11> kSidebar{{
    {"Dashboards", "", "", ""},
    {"Sources", "/sources", "ionicons ion-ios-pulse-strong", "Sources"},
    {"Source Groups", "/sourcegroups", "icon-grid", "Source Groups"},
    {"Custom Dashboards", "/dashes", "icon-screen-desktop", "Custom Dashboards"},
    {"Alerts", "", "", ""},
    {"Open Alerts", "/alerts", "icon-bell", "Open Alerts"},
    {"Event History", "/eventhistory", "icon-fire", "Event History"},
    {"Thresholds", "/thresholds", "icon-list", "Thresholds"},
    {"Notifications", "/notifications", "icon-envelope", "Notification Rules"},
    {"Settings", "", "", ""},
    {"System Settings", "/settings", "icon-settings", "System Settings"},
}};
constexpr int kOpenAlertsEntry = 5;
constexpr int kNotificationsEntry = 8;
constexpr const char* kMutedBell = "<em class=\"cf-lineicon icon-volume-off\"></em>";

// Exposes PathSegment to templates as urlseg, so templates build links the same way the handlers
// do.
util::Error UrlSegment(std::span<const tmpl::Value> args, tmpl::Value* out) {
  if (args.size() != 1) return util::Error::Format("urlseg wants 1 argument, got {}", args.size());
  *out = tmpl::Value::Text(PathSegment(tmpl::ToText(args[0])));
  return {};
}

// utctime(unix seconds) -> "2006-01-02 15:04 UTC"; 0 -> "never".
util::Error UtcTime(std::span<const tmpl::Value> args, tmpl::Value* out) {
  if (args.size() != 1) return util::Error::Format("utctime wants 1 argument, got {}", args.size());
  const tmpl::Value& v = args[0];
  // Accepts unsigned and signed template numbers alike; for example 86400 renders "1970-01-02
  // 00:00 UTC".
  std::int64_t t = v.kind() == tmpl::Value::Kind::kUint ? static_cast<std::int64_t>(v.AsUint()) : v.AsInt();
  if (t <= 0) {
    *out = tmpl::Value::Text("never");
    return {};
  }
  std::time_t tt = static_cast<std::time_t>(t);
  std::tm tm{};
  // gmtime_r fills a local tm, keeping concurrent renders from sharing the static buffer of
  // gmtime.
  gmtime_r(&tt, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M UTC", &tm);
  *out = tmpl::Value::Text(buf);
  return {};
}

// The set of the templates in dir with the page functions; the first error.
std::shared_ptr<const tmpl::Set> BuildSet(const std::string& dir, util::Error* err) {
  tmpl::Builder b;
  b.Func("join", 2, tmpl::Join);
  b.Func("joinbr", 1, tmpl::JoinBr);
  b.Func("urlseg", 1, UrlSegment);
  b.Func("utctime", 1, UtcTime);
  // A load failure is logged with the failing step and path and becomes the caller's error, but
  // building still goes ahead with whatever was parsed.
  if (tmpl::LoadFailure f = b.ParseDir(dir)) {
    switch (f.step) {
      case tmpl::LoadFailure::Step::kListDir:
        util::Logf("web: cannot read template dir [{}]: {}", f.path, f.error);
        break;
      case tmpl::LoadFailure::Step::kReadFile:
        util::Logf("web: error reading file [{}]: {}", f.path, f.error);
        break;
      default:
        util::Logf("web: error parsing [{}]: {}", f.path, f.error);
        break;
    }
    *err = f.error;
  }
  util::Error buildErr;
  std::shared_ptr<const tmpl::Set> set = b.Build(&buildErr);
  // A build error is only logged; the returned set is stored either way.
  if (buildErr) util::Logf("web: template set: {}", buildErr);
  return set;
}

bool ClosedWhileStopping(const WebContext& web, const util::Error& e) {
  // Writes failing because the listener closed during shutdown are expected and are not logged.
  return web.serving->shuttingDown.load() == 1 &&
         e.Message().find("use of closed network connection") != std::string::npos;
}

void RenderAny(const WebContext& web, httpd::ResponseWriter& w, const std::string& name, const tmpl::Value& data) {
  // In debug mode, template edits show on the next request without a restart.
  if (web.debug) web.templates->Reload();
  std::shared_ptr<const tmpl::Set> set = web.templates->Current();
  w.Header().Set("Content-Type", "text/html; charset=utf-8");
  // The page is streamed chunk by chunk; a failed write returns its error to Render, which ends
  // the page there.
  util::Error e = set->Render(name, data, [&w](std::string_view chunk) -> util::Error {
    return w.Write(chunk).err;
  });
  if (e && !ClosedWhileStopping(web, e)) util::Logf("template [{}] failed: {}", name, e);
}

}  // namespace

util::Error PageTemplates::Load(const std::string& dir) {
  std::lock_guard<std::mutex> l(rebuildMu_);
  dir_ = dir;
  // The mutex serializes this with Reload, so dir_ and the stored set change together.
  return Rebuild(dir);
}

void PageTemplates::Reload() {
  std::lock_guard<std::mutex> l(rebuildMu_);
  (void)Rebuild(dir_);
}

std::shared_ptr<const tmpl::Set> PageTemplates::Current() const {
  std::shared_ptr<const tmpl::Set> set = current_.Get();
  // With no set stored yet, a set from an empty builder stands in.
  return set ? set : tmpl::Builder().Build();
}

util::Error PageTemplates::Rebuild(const std::string& dir) {
  util::Error err;
  current_.Replace(BuildSet(dir, &err));
  return err;
}

void RenderData::Init(const WebContext& web, int selected) {
  m_["version"] = tmpl::Value::Text(web.version);
  m_["build_ts"] = tmpl::Value::Text(web.buildTs);

  // The alert badge shows "?" when the counts cannot be read, nothing when all are zero, and the
  // sum otherwise: warn 2, crit 1, down 0 gives "3".
  auto [warn, crit, down, err] = web.OnStorage([](dal::MainDB& db) { return AlertCount(db); });
  m_["warnCount"] = tmpl::Value::Uint(warn);
  m_["critCount"] = tmpl::Value::Uint(crit);
  m_["downCount"] = tmpl::Value::Uint(down);
  std::string alertCount;
  if (err) {
    alertCount = "?";
  } else if (warn + crit + down != 0) {
    alertCount = std::to_string(warn + crit + down);
  }
  m_["alertCount"] = tmpl::Value::Text(alertCount);

  std::vector<tmpl::Value> sidebar;
  sidebar.reserve(kSidebar.size());
  for (int i = 0; i < static_cast<int>(kSidebar.size()); ++i) {
    const SidebarRow& row = kSidebar[static_cast<std::size_t>(i)];
    tmpl::Value badge;
    if (i == kOpenAlertsEntry) badge = tmpl::Value::Text(alertCount);
    // A muted bell marks Notifications when no notification rule is enabled.
    if (i == kNotificationsEntry && !AtLeastOneNotif(web)) badge = tmpl::Value::Html(kMutedBell);
    if (i == selected) {
      // The selected entry's title fills pageTitle and headTitle only when no such key is already
      // present; entry 0 has an empty title.
      if (!Has("pageTitle")) m_["pageTitle"] = tmpl::Value::Text(row.pageTitle);
      if (!Has("headTitle")) m_["headTitle"] = tmpl::Value::Text(row.pageTitle);
    }
    sidebar.push_back(tmpl::Value::MakeRecord({
        {"title", tmpl::Value::Text(row.title)},
        {"link", tmpl::Value::Text(row.link)},
        {"icon", tmpl::Value::Text(row.icon)},
        {"pageTitle", tmpl::Value::Text(row.pageTitle)},
        {"badge", badge},
        {"selected", tmpl::Value::Bool(i == selected)},
        {"index", tmpl::Value::Int(i)},
    }));
  }
  m_["sidebar"] = tmpl::Value::MakeList(std::move(sidebar));
}

void Render(const WebContext& web, httpd::ResponseWriter& w, const std::string& name, const RenderData& data) {
  RenderAny(web, w, name, tmpl::Value::MakeMap(data.Members()));
}

// The error page gets an empty value, so 500.html uses no page data and no sidebar.
void Render500(const WebContext& web, httpd::ResponseWriter& w) { RenderAny(web, w, "500.html", tmpl::Value()); }

bool AtLeastOneNotif(const WebContext& web) {
  auto [text, err] = web.OnStorage([&](dal::MainDB& db) { return db.Config().ConfigGet(models::kNotifyRuleBookKey); });
  // A missing, undecodable or invalid rule book counts as no notifications.
  if (err) return false;
  models::NotifyRuleBook book;
  if (util::json::Decode(text, &book) || !book.IsValid()) return false;
  for (const auto& rule : book.Rules) {
    if (rule.Enabled) return true;
  }
  return false;
}

std::string HtmlEscape(std::string_view s) {
  std::string out;
  tmpl::escape::Html(s, &out);
  return out;
}

std::string PathSegment(std::string_view s) {
  std::string out;
  // Uses query escaping, so "/", "?" and "#" become percent codes and a name stays one path
  // segment.
  tmpl::escape::UrlQuery(s, &out);
  return out;
}

}  // namespace apis
