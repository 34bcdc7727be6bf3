// The storage work of the web layer that is more than one call of a table
// family: short sequences that run as one storage request, and the checks a
// stored record needs before a change. Each takes the main database handle
// and runs on the storage thread inside a function a handler posts
// (WebContext::OnStorage, web/web_state.h); single operations are posted by
// the handlers themselves. Results come back as storage gives them, the
// error value last; storage errors are the same values, compared by
// identity. No log lines of their own.
#pragma once

#include <cstdint>
#include <string>
#include <tuple>
#include <utility>
#include <variant>
#include <vector>

#include "models/dashboards.h"
#include "models/services.h"
#include "models/sources.h"
#include "util/error.h"

namespace dal {
class MainDB;
}

namespace apis {

using SourceGroupRecord = std::variant<models::SourceGroupList, models::SourceGroupShellRx, models::SourceGroupPosixRx,
                                       models::SourceGroupAws>;
using Names = std::vector<std::string>;

// One entry of a check request: source type (0 a source, 1 a group), name, metric.
struct CheckEntry {
  std::uint64_t stype = 0;
  std::string source;
  std::string metric;
};

// The open alerts by kind: warn, crit, down.
std::tuple<std::uint64_t, std::uint64_t, std::uint64_t, util::Error> AlertCount(dal::MainDB& db);
// The check code of each entry, stopping at the first error.
std::pair<std::vector<int>, util::Error> CheckResult(dal::MainDB& db, const std::vector<CheckEntry>& entries);
// Stores the graph, then marks its dashboard modified.
util::Error SaveGraphAndSetModified(dal::MainDB& db, const models::Graph& g);
// The dashboard id of a source.
std::pair<std::uint64_t, util::Error> DashIdForSource(dal::MainDB& db, const std::string& source);

// Replaces the group name by the AWS group g, in the same storage request as
// the read of the stored group: a secret key sent as "****" keeps the stored
// one (ErrSecretNeededAgain when there is none).
util::Error UpdateToSourceGroupAwsKeepingSecret(dal::MainDB& db, const std::string& name, models::SourceGroupAws g);

// A client's change of a service (web API and REST), in the same storage
// request as the read of the stored service. The address is checked
// (models::ServiceAddressProblem) unless the change keeps the stored one:
// ErrAddressRefused; secrets sent as "****" keep the stored ones:
// ErrSecretNeededAgain (nothing stored) when a "****" stands for no stored
// secret of the same destination.
util::Error UpdateServiceChecked(dal::MainDB& db, const std::string& name, models::Service s);
extern const util::Error ErrAddressRefused;

}  // namespace apis
