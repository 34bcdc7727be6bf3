#include "apis/store/storage_steps.h"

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
  if (err) return {warn, crit, 0, err};
  auto [down, downErr] = db.Alerts().GetAlertDownCount();
  return {warn, crit, down, downErr};
}

std::pair<std::vector<int>, util::Error> CheckResult(dal::MainDB& db, const std::vector<CheckEntry>& entries) {
  std::vector<int> codes(entries.size(), 0);
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const CheckEntry& e = entries[i];
    auto [code, err] = db.CrossTable().Check(static_cast<int>(e.stype), e.source, e.metric);
    if (err) return {codes, err};
    codes[i] = code;
  }
  return {codes, {}};
}

util::Error SaveGraphAndSetModified(dal::MainDB& db, const models::Graph& g) {
  if (util::Error e = db.CrossTable().UpdateGraph(g)) return e;
  return db.Dashboards().SetDashModifiedForGraph(g.Id);
}

std::pair<std::uint64_t, util::Error> DashIdForSource(dal::MainDB& db, const std::string& source) {
  auto [src, err] = db.Sources().GetSource(source);
  return {err ? 0 : src.DashId, err};
}

util::Error UpdateToSourceGroupAwsKeepingSecret(dal::MainDB& db, const std::string& name, models::SourceGroupAws g) {
  if (g.SecretAccessKey == kSecretMask) {
    auto [stored, err] = db.SourceGroups().GetSourceGroup(name);
    if (err) return err;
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
    if (one.Name == name) stored = &one;
  }
  if (!models::ServiceAddressProblem(s, stored).empty()) return ErrAddressRefused;
  if (stored != nullptr && !KeepStoredSecrets(&s, *stored)) return ErrSecretNeededAgain;
  return db.CrossTable().UpdateService(name, s);
}

}  // namespace apis
