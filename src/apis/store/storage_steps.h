// The storage work of the web layer that is more than one call of a table
// family: short sequences that run as one storage request, and the checks a
// stored record needs before a change. Each takes the main database handle
// and runs on the storage thread inside a function a handler posts
// (WebContext::OnStorage, web/web_state.h); single operations are posted by
// the handlers themselves. Results come back as storage gives them, the
// error value last; storage errors are the same values, compared by
// identity. No log lines of their own. Below them, the reads and words that
// say what a refusal stands for (a name taken, and by what; a group or member
// that is not there), read after storage refused a change.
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

// ---- What a refusal stands for, in words for its sender ----

// The words of a storage error: what stands behind it ("the server is
// shutting down", "the server's storage failed (the server log says why)"),
// never its detail, which storage's own log line holds; a group's stored
// pattern that is refused, or a group whose members are still being found, in
// the error's own words (dal::PatternRefused, dal::AwaitGroupRead).
std::string StorageFaultWords(const util::Error& err);

// What bears name, of what keeps a new service, source group or dashboard
// from taking it: "a service", "a source group", "a server" or "a dashboard"
// (the user dashboard's id in *dashId); "" when nothing does (any more), and
// then the error of a read that failed (storage's name check takes a lookup
// that fails for a name that is taken).
std::pair<std::string, util::Error> NameHolder(dal::MainDB& db, const std::string& name,
                                               std::uint64_t* dashId = nullptr);

// Why a group's creation or change (of the group named group; "" for a
// creation) with these list members was refused as not found: the group is
// not there (any more), or every member that names no source the server
// knows; in words, "" when neither is so (any more) or the reads fail.
std::string GroupNotFoundWords(dal::MainDB& db, const std::string& group, const std::vector<std::string>& members);

}  // namespace apis
