/*
 * Multi-step storage work, each run inside one request on the storage thread. It covers alert
 * counts, series checks, a graph save with its dashboard mark, the checked updates of AWS groups
 * and services, and the words that explain a refusal to its sender. The AWS and service updates
 * keep secrets sent back as "****". Each step takes the open MainDB handle and returns storage's
 * results with the error last. None posts a request or logs on its own.
 */
#include "apis/store/storage_steps.h"

#include <fmt/format.h>

#include <algorithm>

#include "apis/store/secrets.h"
#include "dal/alert_state.h"
#include "dal/cross_table_ops.h"
#include "dal/dashboards.h"
#include "dal/main_db.h"
#include "dal/series_table.h"
#include "dal/services.h"
#include "dal/source_groups.h"
#include "dal/sources.h"

namespace apis {

std::tuple<std::uint64_t, std::uint64_t, std::uint64_t, util::Error> AlertCount(dal::MainDB& db) {
  auto [warn, crit, err] = db.Alerts().GetAlertStatusCount();
  // When the status count fails, the down count is not read and goes back as 0.
  if (err) return {warn, crit, 0, err};
  auto [down, downErr] = db.Alerts().GetAlertDownCount();
  return {warn, crit, down, downErr};
}

std::pair<std::vector<int>, util::Error> CheckResult(dal::MainDB& db, const std::vector<CheckEntry>& entries) {
  std::vector<int> codes(entries.size(), 0);
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const CheckEntry& e = entries[i];
    auto [code, err] = db.CrossTable().Check(static_cast<int>(e.stype), e.source, e.metric);
    // codes already holds the results read so far, with zeros from the failing entry on. For three
    // entries failing at the second, {c0, 0, 0} comes back with the error.
    if (err) return {codes, err};
    codes[i] = code;
  }
  return {codes, {}};
}

util::Error SaveGraphAndSetModified(dal::MainDB& db, const models::Graph& g) {
  // The dashboard is marked only after the graph was stored; a failed store leaves it unmarked.
  if (util::Error e = db.CrossTable().UpdateGraph(g)) return e;
  return db.Dashboards().SetDashModifiedForGraph(g.Id);
}

std::pair<std::uint64_t, util::Error> DashIdForSource(dal::MainDB& db, const std::string& source) {
  auto [src, err] = db.Sources().GetSource(source);
  return {err ? 0 : src.DashId, err};
}

util::Error UpdateToSourceGroupAwsKeepingSecret(dal::MainDB& db, const std::string& name, models::SourceGroupAws g) {
  // Only a masked key needs the stored group; any other key is written as sent, with no read
  // first.
  if (g.SecretAccessKey == kSecretMask) {
    auto [stored, err] = db.SourceGroups().GetSourceGroup(name);
    if (err) return err;
    // get_if gives null when the name holds another kind of group, and KeepStoredSecrets refuses
    // that as it refuses a missing key.
    if (!KeepStoredSecrets(&g, std::get_if<models::SourceGroupAws>(&stored))) return ErrSecretNeededAgain;
  }
  return db.CrossTable().UpdateToSourceGroupAws(name, g);
}

const util::Error ErrAddressRefused = util::Error::New("the address is one its monitor cannot poll");

util::Error UpdateServiceChecked(dal::MainDB& db, const std::string& name, models::Service s) {
  auto [services, err] = db.Services().GetServices();
  if (err) return err;
  const models::Service* stored = nullptr;
  for (const models::Service& one : services) {
    // If several stored services share the name, the last one is used. stored stays null for a
    // name not stored, and the secret step below is then skipped.
    if (one.Name == name) stored = &one;
  }
  if (!models::ServiceAddressProblem(s, stored).empty()) return ErrAddressRefused;
  if (stored != nullptr && !KeepStoredSecrets(&s, *stored)) return ErrSecretNeededAgain;
  return db.CrossTable().UpdateService(name, s);
}

std::string StorageFaultWords(const util::Error& err) {
  // Errors are compared by identity in this order; one that matches none falls through to the
  // generic words at the end.
  if (err == dal::ErrShutdown) return "the server is shutting down";
  if (err == dal::ErrInternal) {
    return "records it needs are damaged in the server's storage (the server log names them)";
  }
  if (err == dal::ErrNotFound) return "a record it needs is not there (any more)";
  if (err == dal::ErrBadInput) return "the server's storage refused it as incomplete (the server log says why)";
  // Names the group and the words of the check.
  if (err.Is(dal::ErrPatternRefused) || err.Is(dal::ErrPatternPending)) return err.Message();
  return "the server's storage failed (the server log says why)";
}

std::pair<std::string, util::Error> NameHolder(dal::MainDB& db, const std::string& name, std::uint64_t* dashId) {
  auto [services, svcErr] = db.Services().GetServices();
  // Lookups run in a fixed order: services, source groups, sources, then user dashboards. The
  // first that holds the name answers, even if an earlier read failed.
  if (!svcErr && std::any_of(services.begin(), services.end(), [&](const auto& s) { return s.Name == name; })) {
    return {"a service", {}};
  }
  auto [groups, groupErr] = db.SourceGroups().GetSourceGroupNames();
  if (!groupErr && std::find(groups.begin(), groups.end(), name) != groups.end()) return {"a source group", {}};
  auto [src, srcErr] = db.Sources().GetSource(name);
  // A stored source that is not of the server subtype is reported as a service.
  if (!srcErr) return {src.SubType == models::kSourceTypeServer ? "a server" : "a service", {}};
  auto [dashes, dashErr] = db.Dashboards().GetUserDashesWithoutGraphs();
  for (const models::Dashboard& d : dashes) {
    if (d.Name != name) continue;
    if (dashId != nullptr) *dashId = d.Id;
    return {"a dashboard", {}};
  }
  // Read errors count only when nothing was found, and the first one in lookup order is returned.
  // A source that is simply not there is no error.
  for (const util::Error& e : {svcErr, groupErr, srcErr == dal::ErrNotFound ? util::Error{} : srcErr, dashErr}) {
    if (e) return {"", e};
  }
  return {"", {}};
}

std::string GroupNotFoundWords(dal::MainDB& db, const std::string& group, const std::vector<std::string>& members) {
  if (!group.empty()) {
    auto [stored, err] = db.SourceGroups().GetSourceGroup(group);
    // A missing group is answered at once; any other read error gives no words at all.
    if (err == dal::ErrNotFound) {
      return fmt::format("there is no source group \"{}\" (any more): it was deleted or renamed since the page was "
                         "loaded; reload the page",
                         group);
    }
    if (err) return "";
  }
  std::vector<std::string> unknown;  // each named once, in the list's order
  for (const std::string& m : members) {
    // A member named twice is looked up once. A read error other than not-found leaves the member
    // counted as known.
    if (std::find(unknown.begin(), unknown.end(), m) != unknown.end()) continue;
    auto [src, err] = db.Sources().GetSource(m);
    if (err == dal::ErrNotFound) unknown.push_back(m);
  }
  if (unknown.empty()) return "";
  if (unknown.size() == 1) {
    return fmt::format("the member \"{}\" is no source the server knows (any more): it was deleted, or has never "
                       "reported; take it out of the list",
                       unknown[0]);
  }
  std::string named;
  for (std::size_t i = 0; i < unknown.size(); ++i) {
    // Joins with commas and a final "and": members a, b, c give "a", "b" and "c", and two members
    // give "a" and "b".
    named += (i == 0 ? "\"" : i + 1 == unknown.size() ? " and \"" : ", \"") + unknown[i] + "\"";
  }
  return fmt::format("the members {} are no sources the server knows (any more): they were deleted, or have never "
                     "reported; take them out of the list",
                     named);
}

}  // namespace apis
