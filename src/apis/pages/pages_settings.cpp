// The pages of notification rules, system settings and the management of
// services and source groups. Every secret is masked exactly as the web API
// masks it: a page never carries a stored password, key, token or hook URL.
// The settings page also shows the e-mail settings that server.cfg gave at
// start (read only, the password as "****"); the services page gets the
// table of service kinds, from which it builds each kind's form.
#include <algorithm>
#include <string>
#include <tuple>
#include <variant>
#include <vector>

#include "apis/pages/handlers.h"
#include "apis/pages/pages.h"
#include "apis/store/secrets.h"
#include "apis/store/storage_steps.h"
#include "apis/web/web_state.h"
#include "dal/dashboards.h"
#include "dal/main_db.h"
#include "dal/services.h"
#include "dal/source_groups.h"
#include "models/source_pattern.h"
#include "models/notify.h"
#include "models/service_types.h"

namespace apis {

namespace {

// Every notifier's settings, read by the table of notifiers; false when one
// could not be read.
bool ReadNotifierSettings(const WebContext& web, models::NotifierSettingsRecords* out) {
  bool ok = true;
  std::apply([&](auto&... rec) { ((ok = ok && !ConfigGetCheck(web, rec.kKind.Key, &rec)), ...); }, *out);
  return ok;
}

}  // namespace

void HandleNotifications(const WebContext& web, httpd::ResponseWriter& w, httpd::Request&) {
  models::NotifyRuleBook book;
  models::NotifierSettingsRecords notifiers;
  if (ConfigGetCheck(web, models::kNotifyRuleBookKey, &book) || !ReadNotifierSettings(web, &notifiers))
    return Render500(web, w);

  auto [servers, services, err] = web.OnStorage([](dal::MainDB& db) { return db.Dashboards().GetSourceNames(); });
  if (err) return Render500(web, w);
  auto [groups, gerr] = web.OnStorage([](dal::MainDB& db) { return db.SourceGroups().GetSourceGroupNames(); });
  if (gerr) return Render500(web, w);
  std::vector<std::string> names = servers;
  names.insert(names.end(), services.begin(), services.end());
  names.insert(names.end(), groups.begin(), groups.end());
  std::sort(names.begin(), names.end());

  RenderData data;
  data.Init(web, 8);
  data.Set("notifConfig", tmpl::From(book));
  std::apply(
      [&](const auto&... rec) {
        auto show = [&](const auto& r) {
          if constexpr (requires { r.Names(); }) {
            data.Set(r.kKind.NamesPage, tmpl::From(r.Names(), util::json::kArrayIfEmpty));
          }
          if constexpr (requires { r.Configured(); }) {
            data.Set(r.kKind.EnabledPage, tmpl::Value::Bool(r.Configured()));
          }
        };
        (show(rec), ...);
      },
      notifiers);
  data.Set("emailEnabled", tmpl::Value::Bool(!web.mail.ServerName.empty()));
  data.Set("sourceNames", tmpl::From(names, util::json::kArrayIfEmpty));
  Render(web, w, "notifications.html", data);
}

namespace {

// The e-mail settings server.cfg gave, under their server.cfg keys, for
// reading only: the password is "****" when one is set.
tmpl::Value MailSettings(const models::MailConfigStatic& m) {
  tmpl::Map out;
  out.emplace("enabled", tmpl::Value::Bool(m.IsEnabled()));
  if (m.IsEnabled()) {
    out.emplace("smtpserver", tmpl::Value::Text(m.ServerName + ":" + std::to_string(m.ServerPort)));
    const std::string from = m.From.Name.empty() ? m.From.Address : m.From.Name + " <" + m.From.Address + ">";
    out.emplace("from", tmpl::Value::Text(from));
    out.emplace("username", tmpl::Value::Text(m.Username));
    out.emplace("password", tmpl::Value::Text(m.Password.empty() ? "" : std::string(kSecretMask)));
    out.emplace("tlswrapper", tmpl::Value::Text(m.TlsWrapperMode ? "yes" : "no"));
    out.emplace("maxfreq", tmpl::Value::Uint(m.MaxFreq));
  }
  return tmpl::Value::MakeMap(std::move(out));
}

}  // namespace

void HandleSettings(const WebContext& web, httpd::ResponseWriter& w, httpd::Request&) {
  models::NotifierSettingsRecords notifiers;
  if (!ReadNotifierSettings(web, &notifiers)) return Render500(web, w);
  RenderData data;
  data.Init(web, 10);
  std::apply([&](const auto&... rec) { (data.Set(rec.kKind.SettingsPage, tmpl::From(MaskSettings(rec))), ...); },
             notifiers);
  data.Set("mail", MailSettings(web.mail));
  Render(web, w, "system-settings.html", data);
}

void HandleManageSourceGroups(const WebContext& web, httpd::ResponseWriter& w, httpd::Request&) {
  auto [groups, err] = web.OnStorage([](dal::MainDB& db) { return db.SourceGroups().GetAllSourceGroups(); });
  if (err) return Render500(web, w);
  // Each group in the JSON of its own kind, its secret masked.
  std::string json = "[";
  for (std::size_t i = 0; i < groups.size(); ++i) {
    std::string one;
    util::Error e = std::visit([&](const auto& rec) { return util::json::Encode(rec, &one); }, MaskGroup(groups[i]));
    if (e) {
      util::Logf("hManageSourceGroups: json marshal: {}", e);
      return Render500(web, w);
    }
    if (i > 0) json += ",";
    json += one;
  }
  json += "]";
  if (groups.empty()) json = "null";
  RenderData data;
  data.Init(web, 10);
  data.Set("pageTitle", tmpl::Value::Html(std::string(kSettingsLink) + std::string(kBreadcrumbSep) +
                                          "Manage Source Groups"));
  data.Set("headTitle", tmpl::Value::Text("Manage Source Groups"));
  data.Set("sourcegroups", tmpl::Value::Script(json));
  // The same groups for the server-rendered forms, as maps: members a
  // group's kind lacks (the pattern of a list group) read as null.
  std::vector<tmpl::Value> rows;
  for (const SourceGroupRecord& g : groups) {
    tmpl::Value rec = std::visit([](const auto& r) { return tmpl::From(r); }, MaskGroup(g));
    tmpl::Map m;
    for (const tmpl::Value::Member& member : rec.RecordMembers()) m.emplace(member.key, member.value);
    // A stored pattern that the check refuses: its words beside it.
    if (const auto* rx = std::get_if<models::SourceGroupPosixRx>(&g)) {
      if (std::string why = dal::StoredPatternProblem(rx->Type, rx->Regex); !why.empty()) {
        m.emplace("patternRefused", tmpl::Value::Text(std::move(why)));
      } else if (std::string advice = models::SourcePatternAdvice(rx->Regex); !advice.empty()) {
        m.emplace("patternAdvice", tmpl::Value::Text(std::move(advice)));
      }
    }
    rows.push_back(tmpl::Value::MakeMap(std::move(m)));
  }
  data.Set("groupRows", tmpl::Value::MakeList(std::move(rows)));
  // The names a list group's members may take (servers, then services), for
  // the page's check of the members before it sends.
  auto [servers, serviceNames, nerr] = web.OnStorage([](dal::MainDB& db) { return db.Dashboards().GetSourceNames(); });
  if (nerr) return Render500(web, w);
  Names known = servers;
  known.insert(known.end(), serviceNames.begin(), serviceNames.end());
  data.Set("sourceNames", tmpl::From(known, util::json::kArrayIfEmpty));
  Render(web, w, "manage-sourcegroups.html", data);
}

void HandleManageServices(const WebContext& web, httpd::ResponseWriter& w, httpd::Request&) {
  auto [services, err] = web.OnStorage([](dal::MainDB& db) { return db.Services().GetServices(); });
  if (err) return Render500(web, w);
  // Every password shows as "****", an empty one too: nobody learns which
  // service runs without one.
  util::json::List<models::Service> masked;
  for (const models::Service& s : services) masked.push_back(MaskService(s));
  auto [json, jerr] = MakeJson("hManageServices", masked);
  if (jerr) return Render500(web, w);
  RenderData data;
  data.Init(web, 10);
  data.Set("pageTitle",
           tmpl::Value::Html(std::string(kSettingsLink) + std::string(kBreadcrumbSep) + "Manage Services"));
  data.Set("headTitle", tmpl::Value::Text("Manage Services"));
  data.Set("services", tmpl::Value::Script(json));
  // The same services as records, for the server-rendered list.
  data.Set("serviceRows", tmpl::From(masked));
  // The kinds of service with their settings, for the page's forms.
  auto [types, terr] = MakeJson("hManageServices", models::ServiceTypes());
  if (terr) return Render500(web, w);
  data.Set("serviceTypes", tmpl::Value::Script(types));
  Render(web, w, "manage-services.html", data);
}

}  // namespace apis
