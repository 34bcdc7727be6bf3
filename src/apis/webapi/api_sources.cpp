// Web API: sources, source groups and services. The management pages and
// pickers list source, group and service names and metrics, list services
// and groups with their secrets masked, create, change and delete groups of
// the four kinds and services, reset dashboards to their system graphs and
// delete servers. A service whose configuration holds a key its kind does
// not have is refused, never stored without that setting; so is one whose
// address its monitor cannot poll (unless a change keeps the stored
// address). Each handler returns its reply and Respond writes it; a refusal
// is its fixed reply, its reason (the key, the address, the members, the
// secret) goes to the request's log line, and its words to the sender: the
// name that is taken and by what, the group, member, service or server that
// is not there (any more), the storage step that failed. Where storage's
// error stands for something else than the reply says (a service changed
// after it was deleted behind the open page gets "database error"), the
// reply stays and the words say what happened. Connection threads.
#include <fmt/format.h>

#include <string>
#include <variant>
#include <vector>

#include "apis/store/secrets.h"
#include "apis/store/storage_steps.h"
#include "apis/web/web_state.h"
#include "apis/webapi/group_ops.h"
#include "apis/webapi/handlers.h"
#include "apis/webapi/webapi.h"
#include "dal/cross_table_ops.h"
#include "dal/dashboards.h"
#include "dal/errors.h"
#include "dal/main_db.h"
#include "dal/series_table.h"
#include "dal/services.h"
#include "dal/source_groups.h"
#include "dal/sources.h"
#include "models/source_pattern.h"
#include "models/service_types.h"
#include "models/services.h"
#include "models/sources.h"
#include "util/json.h"
#include "util/log.h"

namespace apis {
namespace {

// A group definition: the AWS settings stand at the same level as the rest.
struct createSGRequest {
  std::string Name;
  std::uint64_t Type = 0;
  std::string Regex;
  std::vector<std::string> Sources;
  models::AwsConfig Aws;
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("name", s.Name);
    v("type", s.Type);
    v("regex", s.Regex);
    v("sources", s.Sources);
    models::AwsConfig::Fields(s.Aws, v);
  }
  bool IsValid() const { return Problem().empty(); }
  // What IsValid refuses, in words for the sender; "" when it passes.
  std::string Problem() const {
    if (Name.empty()) return "a group needs a name";
    if (Type > models::kSourceGroupAws) return fmt::format("there is no kind of group {}", Type);
    if (Type == models::kSourceGroupAws) return Aws.Problem();
    return "";
  }
  // The record of the group's kind; nullopt for a kind outside 0 to 3.
  std::optional<SourceGroupRecord> Record() const {
    auto base = [&](auto rec) {
      rec.Name = Name;
      rec.Type = Type;
      return rec;
    };
    switch (Type) {
      case models::kSourceGroupList: {
        auto rec = base(models::SourceGroupList{});
        rec.Sources = Sources;
        return rec;
      }
      case models::kSourceGroupShellRx: {
        auto rec = base(models::SourceGroupShellRx{});
        rec.Regex = Regex;
        return rec;
      }
      case models::kSourceGroupPosixRx: {
        auto rec = base(models::SourceGroupPosixRx{});
        rec.Regex = Regex;
        return rec;
      }
      case models::kSourceGroupAws: {
        auto rec = base(models::SourceGroupAws{});
        static_cast<models::AwsConfig&>(rec) = Aws;
        return rec;
      }
      default: return std::nullopt;
    }
  }
};

struct updateSGRequest {
  std::string OldName;
  createSGRequest Defn;
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("name", s.OldName);
    v("defn", s.Defn);
  }
};

struct nameRequest {
  std::string Name;
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("name", s.Name);
  }
};

struct updateServiceRequest {
  std::string OldName;
  models::Service Defn;
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("name", s.OldName);
    v("defn", s.Defn);
  }
};

struct metricsListReq {
  std::string Source;
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("source", s.Source);
  }
};

struct sgMetricsListReq {
  std::string SourceGroup;
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("sourcegroup", s.SourceGroup);
  }
};

struct getServicesResponse {
  std::vector<models::Service> Services;
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("services", s.Services);
  }
};

// Each group in the JSON of its own kind.
struct getSourceGroupsResponse {
  std::vector<util::json::Raw> SourceGroups;
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("sourcegroups", s.SourceGroups);
  }
};

struct sourceListResp {
  Names Servers, Services;
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("servers", s.Servers);
    v("services", s.Services);
  }
};

struct metricListResp {
  Names Metrics;
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("metrics", s.Metrics);
  }
};

struct sourceGroupListResp {
  Names SourceGroups;
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("sourcegroups", s.SourceGroups);
  }
};

// The words of a pattern that is refused or does not compile (rxErr:
// IsValidRegex's text).
std::string RxWords(const std::string& rx, const std::string& rxErr) {
  if (rx.empty()) return "a regular expression is needed";
  if (!models::SourcePatternMalformed(rxErr)) {
    // The reason first: the reason header keeps a few hundred bytes, and such
    // a pattern may be long.
    return fmt::format("the regular expression is refused: {}: \"{}\"", rxErr, rx);
  }
  return fmt::format("the regular expression \"{}\" does not compile: {}", rx, rxErr);
}

// The members of a list group; none for the other kinds.
std::vector<std::string> MembersOf(const SourceGroupRecord& g) {
  if (const auto* list = std::get_if<models::SourceGroupList>(&g)) return list->Sources;
  return {};
}

// The reply to a change of a group (its creation or update, of the group
// named oldName: "" for a creation) that storage answered err; handler: the
// handler's name, for the log line.
ApiReply GroupChangeReply(const WebContext& web, const char* handler, const util::Error& err,
                          const std::string& oldName, const SourceGroupRecord& g) {
  if (!err) return Ok();
  const std::string name = std::visit([](const auto& rec) { return rec.Name; }, g);
  if (err == dal::ErrAlreadyExists) {
    auto [holder, readErr] = web.OnStorage([&](dal::MainDB& db) { return NameHolder(db, name); });
    return Exists(Told(NameTakenWords(name, {holder, readErr})));
  }
  if (err == ErrSecretNeededAgain) {
    return BadInput(Why("{}: bad input: group [{}]: the secret access key \"****\" stands for no stored key", handler,
                        name)
                        .Told("the secret access key \"****\" stands for no stored key: type the key again"));
  }
  // The group is not there (any more), or a member is no known source (all
  // of them are named in storage's line).
  if (err == dal::ErrNotFound) {
    auto [words, readErr] = web.OnStorage(
        [&](dal::MainDB& db) { return std::pair{GroupNotFoundWords(db, oldName, MembersOf(g)), util::Error{}}; });
    if (words.empty()) words = "the group or a member of it is not there any more: reload the page";
    return NotFound(Told(std::move(words)));
  }
  // Storage's own check: the group's name, or what its kind needs.
  if (err == dal::ErrBadInput) {
    std::string p = std::visit([](const auto& rec) { return rec.Problem(); }, g);
    if (!p.empty()) return BackendError(Told(std::move(p)));
  }
  return BackendError(FailedInStorage("the group could not be stored", err));
}

ApiReply GetServicesReply(const WebContext& web) {
  auto [services, err] = web.OnStorage([](dal::MainDB& db) { return db.Services().GetServices(); });
  if (err) return DatabaseError(FailedInStorage("the services could not be read", err));
  getServicesResponse resp;
  for (const models::Service& s : services) resp.Services.push_back(MaskService(s));
  return Ok(resp);
}

ApiReply GetSourceGroupsReply(const WebContext& web) {
  auto [groups, err] = web.OnStorage([](dal::MainDB& db) { return db.SourceGroups().GetAllSourceGroups(); });
  if (err) return DatabaseError(FailedInStorage("the source groups could not be read", err));
  getSourceGroupsResponse resp;
  for (const SourceGroupRecord& g : groups) {
    std::string text;
    util::Error encErr = std::visit([&](const auto& rec) { return util::json::Encode(rec, &text); }, MaskGroup(g));
    if (encErr) {
      util::Logf("web api: unable to send back response: {}", encErr);
      return ApiReply::Nothing();
    }
    resp.SourceGroups.push_back({text});
  }
  return Ok(resp);
}

ApiReply GetSourceNamesReply(const WebContext& web) {
  auto [servers, services, err] = web.OnStorage([](dal::MainDB& db) { return db.Dashboards().GetSourceNames(); });
  if (err) return DatabaseError(FailedInStorage("the names of the servers and services could not be read", err));
  return Ok(sourceListResp{servers, services});
}

ApiReply GetMetricsForSourceReply(const WebContext& web, const httpd::Request& r) {
  metricsListReq req;
  if (std::optional<ApiError> e = getJsonFromParam(r, Into(&req))) return *e;
  if (req.Source.empty()) return BadInput(Told("no source is named"));
  auto [metrics, err] = web.OnStorage([&](dal::MainDB& db) { return db.Series().GetMetricsForSource(req.Source); });
  if (err) {
    return DatabaseError(FailedInStorage(fmt::format("the metrics of \"{}\" could not be read", req.Source), err));
  }
  return Ok(metricListResp{metrics});
}

ApiReply GetSourceGroupNamesReply(const WebContext& web) {
  auto [names, err] = web.OnStorage([](dal::MainDB& db) { return db.SourceGroups().GetSourceGroupNames(); });
  if (err) return DatabaseError(FailedInStorage("the names of the source groups could not be read", err));
  return Ok(sourceGroupListResp{names});
}

ApiReply GetMetricsForSourceGroupReply(const WebContext& web, const httpd::Request& r) {
  sgMetricsListReq req;
  if (std::optional<ApiError> e = getJsonFromParam(r, Into(&req))) return *e;
  if (req.SourceGroup.empty()) return BadInput(Told("no source group is named"));
  auto [metrics, err] =
      web.OnStorage([&](dal::MainDB& db) { return db.CrossTable().GetMetricsForSourceGroup(req.SourceGroup); });
  if (err == dal::ErrNotFound) {
    return DatabaseError(Told(fmt::format("there is no source group \"{}\" (any more)", req.SourceGroup)));
  }
  if (err) {
    return DatabaseError(
        FailedInStorage(fmt::format("the metrics of the source group \"{}\" could not be read", req.SourceGroup), err));
  }
  return Ok(metricListResp{metrics});
}

ApiReply CreateSourceGroupReply(const WebContext& web, const httpd::Request& r) {
  createSGRequest req;
  if (std::optional<ApiError> e = getJson(r, Into(&req))) return *e;
  if (std::string p = req.Problem(); !p.empty()) return BadInput(Why("hCreateSourceGroup: bad input").Told(p));
  if (req.Type == models::kSourceGroupShellRx && req.Regex.empty()) return BadInput(Told("a pattern is needed"));
  if (req.Type == models::kSourceGroupPosixRx) {
    if (std::string rxErr = IsValidRegex(req.Regex); !rxErr.empty()) return RxError(rxErr, RxWords(req.Regex, rxErr));
  }
  std::optional<SourceGroupRecord> rec = req.Record();
  if (!rec) return NotImplemented(Told(fmt::format("there is no kind of group {}", req.Type)));
  return GroupChangeReply(web, "hCreateSourceGroup", CreateGroup(web, *rec, DefaultSourceGroupDash(req.Name)), "",
                          *rec);
}

ApiReply UpdateSourceGroupReply(const WebContext& web, const httpd::Request& r) {
  updateSGRequest req;
  if (std::optional<ApiError> e = getJson(r, Into(&req))) return *e;
  if (req.OldName.empty()) return BadInput(Why("hUpdateSourceGroup: bad input").Told("no group is named"));
  if (std::string p = req.Defn.Problem(); !p.empty()) return BadInput(Why("hUpdateSourceGroup: bad input").Told(p));
  std::optional<SourceGroupRecord> rec = req.Defn.Record();
  if (!rec) {
    return BackendError(Why("hUpdateSourceGroup: unknown source group type {}", req.Defn.Type)
                            .Told(fmt::format("there is no kind of group {}", req.Defn.Type)));
  }
  // A pattern that does not compile would break every later query of the group.
  if (const std::string* rx = PosixPattern(*rec)) {
    if (std::string rxErr = IsValidRegex(*rx); !rxErr.empty()) return RxError(rxErr, RxWords(*rx, rxErr));
  }
  return GroupChangeReply(web, "hUpdateSourceGroup", UpdateGroup(web, req.OldName, *rec), req.OldName, *rec);
}

ApiReply DeleteSourceGroupReply(const WebContext& web, const httpd::Request& r) {
  nameRequest req;
  if (std::optional<ApiError> e = getJson(r, Into(&req))) return *e;
  if (req.Name.empty()) return BadInput(Why("hDeleteSourceGroup: bad input").Told("no group is named"));
  util::Error err = web.OnStorage([&](dal::MainDB& db) { return db.CrossTable().DeleteSourceGroup(req.Name); });
  if (err == dal::ErrNotFound) {
    return BackendError(Told(fmt::format("there is no source group \"{}\" (any more)", req.Name)));
  }
  if (err) {
    return BackendError(FailedInStorage(fmt::format("the source group \"{}\" could not be deleted", req.Name), err));
  }
  return Ok();
}

ApiReply ResetSourceReply(const WebContext& web, const httpd::Request& r) {
  nameRequest req;
  if (std::optional<ApiError> e = getJson(r, Into(&req))) return *e;
  if (req.Name.empty()) return BadInput(Why("hResetSource: bad input").Told("no source is named"));
  util::Error err = web.OnStorage([&](dal::MainDB& db) { return db.CrossTable().ResetSource(req.Name); });
  if (err == dal::ErrNotFound) {
    return DatabaseError(Told(fmt::format("there is no source \"{}\" (any more)", req.Name)));
  }
  if (err == dal::ErrBadInput) {
    return DatabaseError(Told(fmt::format(
        "the source \"{}\" has no dashboard of its own to reset: it gets one with its first graphs report", req.Name)));
  }
  if (err) {
    return DatabaseError(FailedInStorage(fmt::format("the dashboard of \"{}\" could not be reset", req.Name), err));
  }
  return Ok();
}

ApiReply ResetSourceGroupReply(const WebContext& web, const httpd::Request& r) {
  nameRequest req;
  if (std::optional<ApiError> e = getJson(r, Into(&req))) return *e;
  if (req.Name.empty()) return BadInput(Why("hResetSourceGroup: bad input").Told("no group is named"));
  util::Error err = web.OnStorage([&](dal::MainDB& db) { return db.CrossTable().ResetSourceGroup(req.Name); });
  if (err == dal::ErrNotFound) {
    return DatabaseError(Told(fmt::format("there is no source group \"{}\" (any more)", req.Name)));
  }
  if (err == dal::ErrBadInput) {
    return DatabaseError(Told(fmt::format("the source group \"{}\" has no dashboard of its own to reset", req.Name)));
  }
  if (err) {
    return DatabaseError(
        FailedInStorage(fmt::format("the dashboard of the source group \"{}\" could not be reset", req.Name), err));
  }
  return Ok();
}

// What the checks of a service a client sends refuse, for a creation and a
// change alike, in words for the log line: a key its kind does not have,
// then the service's own check; "" when it passes.
std::string ServiceChangeProblem(const models::Service& s) {
  if (std::string key = models::UnknownServiceConfigKey(s.Type, s.Config); !key.empty()) {
    return fmt::format("a {} service has no configuration key \"{}\"", models::FindServiceType(s.Type)->Name, key);
  }
  return models::ServiceProblem(s);
}

// The same in words for the sender: the problem as it stands, but for
// settings that do not decode, whose decoder's text may quote a value of
// them (a password among them).
std::string ServiceChangeWords(const models::Service& s, const std::string& problem) {
  if (!problem.starts_with("json:")) return problem;
  return fmt::format("the settings are not JSON of the settings of a {} service",
                     models::FindServiceType(s.Type)->Name);
}

// The words of an address its kind's monitor cannot poll: the addresses the
// kind takes, as the service form says them. The address itself is not
// repeated (the form shows it beside the words).
std::string AddressWords(const models::Service& s) {
  const models::ServiceType* kind = models::FindServiceType(s.Type);
  switch (kind == nullptr ? models::AddressForm::kNone : kind->Address) {
    case models::AddressForm::kDial:
      return "the address must be host:port (:port for this machine), the port a number from 1 to 65535 or the "
             "name of a service this server knows";
    case models::AddressForm::kUriHost:
      return "the address must be host or host:port, without blanks or / ? @ , # % \\, the port a number from 1 "
             "to 65535";
    case models::AddressForm::kUrlHost:
      return "the address must be host, host: or host:port, the port a number from 1 to 65535";
    case models::AddressForm::kNone:
    case models::AddressForm::kAnyText:
      break;
  }
  return "the address is none its monitor can poll";
}

// A "****" that stands for no stored secret (a new service, another address,
// scheme or host).
constexpr const char* kNoSecretStored = "a \"****\" stands for no secret stored for its address";
constexpr const char* kNoSecretStoredWords =
    "a \"****\" stands for no secret stored for this address: type the password (each secret) again";

ApiReply CreateServiceReply(const WebContext& web, const httpd::Request& r) {
  models::Service s;
  if (std::optional<ApiError> e = getJson(r, Into(&s))) return *e;
  if (std::string p = ServiceChangeProblem(s); !p.empty()) {
    return BadInput(Why("hCreateService: bad input: service [{}]: {}", s.Name, p).Told(ServiceChangeWords(s, p)));
  }
  if (std::string p = models::ServiceAddressProblem(s); !p.empty()) {
    return BadInput(Why("hCreateService: bad input: service [{}]: {}", s.Name, p).Told(AddressWords(s)));
  }
  if (!HoldsNoSecretMask(s)) {
    return BadInput(
        Why("hCreateService: bad input: service [{}]: {}", s.Name, kNoSecretStored).Told(kNoSecretStoredWords));
  }
  s.LastFetchTS = 0;
  s.LastFetchLog.clear();
  auto [holder, err] = web.OnStorage([&](dal::MainDB& db) {
    util::Error e = db.CrossTable().AddService(s);
    return std::tuple{e == dal::ErrAlreadyExists ? NameHolder(db, s.Name) : std::pair<std::string, util::Error>(), e};
  });
  if (err == dal::ErrAlreadyExists) return Exists(Told(NameTakenWords(s.Name, holder)));
  if (err) return DatabaseError(FailedInStorage(fmt::format("the service \"{}\" could not be stored", s.Name), err));
  return Ok();
}

ApiReply UpdateServiceReply(const WebContext& web, const httpd::Request& r) {
  updateServiceRequest req;
  if (std::optional<ApiError> e = getJson(r, Into(&req))) return *e;
  const models::Service& s = req.Defn;
  if (req.OldName.empty()) return BadInput(Told("no service is named"));
  if (std::string p = ServiceChangeProblem(s); !p.empty()) {
    return BadInput(Why("hUpdateService: bad input: service [{}]: {}", s.Name, p).Told(ServiceChangeWords(s, p)));
  }
  auto [holder, err] = web.OnStorage([&](dal::MainDB& db) {
    util::Error e = UpdateServiceChecked(db, req.OldName, s);
    return std::tuple{e == dal::ErrAlreadyExists ? NameHolder(db, s.Name) : std::pair<std::string, util::Error>(), e};
  });
  if (err == ErrAddressRefused) {
    return BadInput(Why("hUpdateService: bad input: service [{}]: {}", s.Name, models::ServiceAddressProblem(s))
                        .Told(AddressWords(s)));
  }
  if (err == ErrSecretNeededAgain) {
    return BadInput(
        Why("hUpdateService: bad input: service [{}]: {}", s.Name, kNoSecretStored).Told(kNoSecretStoredWords));
  }
  if (err == dal::ErrAlreadyExists) return Exists(Told(NameTakenWords(s.Name, holder)));
  // The reply of a service deleted or renamed since the page was loaded
  // stays the one callers know; the words say what it stands for.
  if (err == dal::ErrNotFound) {
    return DatabaseError(Told(fmt::format(
        "there is no service \"{}\" any more: it was deleted or renamed since the page was loaded; reload the page",
        req.OldName)));
  }
  if (err) {
    return DatabaseError(FailedInStorage(fmt::format("the service \"{}\" could not be stored", req.OldName), err));
  }
  return Ok();
}

ApiReply DeleteServiceReply(const WebContext& web, const httpd::Request& r) {
  nameRequest req;
  if (std::optional<ApiError> e = getJson(r, Into(&req))) return *e;
  if (req.Name.empty()) return BadInput(Told("no service is named"));
  util::Error err = web.OnStorage([&](dal::MainDB& db) { return db.CrossTable().DeleteService(req.Name); });
  if (err == dal::ErrNotFound) return NotFound(Told(fmt::format("there is no service \"{}\" (any more)", req.Name)));
  if (err) return DatabaseError(FailedInStorage(fmt::format("the service \"{}\" could not be deleted", req.Name), err));
  return Ok();
}

ApiReply DeleteServerReply(const WebContext& web, const httpd::Request& r) {
  nameRequest req;
  if (std::optional<ApiError> e = getJson(r, Into(&req))) return *e;
  if (req.Name.empty()) return BadInput(Told("no server is named"));
  util::Error err = web.OnStorage([&](dal::MainDB& db) { return db.CrossTable().DeleteServer(req.Name); });
  if (err == dal::ErrNotFound) return NotFound(Told(fmt::format("there is no server \"{}\" (any more)", req.Name)));
  if (err) return DatabaseError(FailedInStorage(fmt::format("the server \"{}\" could not be deleted", req.Name), err));
  return Ok();
}

}  // namespace

void HandleGetServices(const WebContext& web, httpd::ResponseWriter& w, httpd::Request&) {
  Respond(w, GetServicesReply(web));
}
void HandleGetSourceGroups(const WebContext& web, httpd::ResponseWriter& w, httpd::Request&) {
  Respond(w, GetSourceGroupsReply(web));
}
void HandleGetSourceNames(const WebContext& web, httpd::ResponseWriter& w, httpd::Request&) {
  Respond(w, GetSourceNamesReply(web));
}
void HandleGetMetricsForSource(const WebContext& web, httpd::ResponseWriter& w, httpd::Request& r) {
  Respond(w, GetMetricsForSourceReply(web, r));
}
void HandleGetSourceGroupNames(const WebContext& web, httpd::ResponseWriter& w, httpd::Request&) {
  Respond(w, GetSourceGroupNamesReply(web));
}
void HandleGetMetricsForSourceGroup(const WebContext& web, httpd::ResponseWriter& w, httpd::Request& r) {
  Respond(w, GetMetricsForSourceGroupReply(web, r));
}
void HandleCreateSourceGroup(const WebContext& web, httpd::ResponseWriter& w, httpd::Request& r) {
  Respond(w, CreateSourceGroupReply(web, r));
}
void HandleUpdateSourceGroup(const WebContext& web, httpd::ResponseWriter& w, httpd::Request& r) {
  Respond(w, UpdateSourceGroupReply(web, r));
}
void HandleDeleteSourceGroup(const WebContext& web, httpd::ResponseWriter& w, httpd::Request& r) {
  Respond(w, DeleteSourceGroupReply(web, r));
}
void HandleResetSource(const WebContext& web, httpd::ResponseWriter& w, httpd::Request& r) {
  Respond(w, ResetSourceReply(web, r));
}
void HandleResetSourceGroup(const WebContext& web, httpd::ResponseWriter& w, httpd::Request& r) {
  Respond(w, ResetSourceGroupReply(web, r));
}
void HandleCreateService(const WebContext& web, httpd::ResponseWriter& w, httpd::Request& r) {
  Respond(w, CreateServiceReply(web, r));
}
void HandleUpdateService(const WebContext& web, httpd::ResponseWriter& w, httpd::Request& r) {
  Respond(w, UpdateServiceReply(web, r));
}
void HandleDeleteService(const WebContext& web, httpd::ResponseWriter& w, httpd::Request& r) {
  Respond(w, DeleteServiceReply(web, r));
}
void HandleDeleteServer(const WebContext& web, httpd::ResponseWriter& w, httpd::Request& r) {
  Respond(w, DeleteServerReply(web, r));
}

}  // namespace apis
