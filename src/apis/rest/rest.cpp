// The REST API under /pubapi/v1/: source groups, services and servers for
// programs, custom samples, series deletes and the current alert status.
// Replies carry real status codes (200, 400, 500) and JSON indented by two
// blanks; message replies read {"message": text}. Each handler returns its
// reply (RestReply): the success record, or a RestError whose kind picks the
// status and message and whose reason goes to the request's log line;
// RestRespond, the one writer, writes either. Registered only when the API
// is switched on. Connection threads.
#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "alerting/alerting.h"
#include "apis/rest/handlers.h"
#include "apis/store/secrets.h"
#include "apis/store/storage_steps.h"
#include "apis/web/web_state.h"
#include "apis/webapi/group_ops.h"
#include "apis/webapi/reply.h"
#include "dal/cross_table_ops.h"
#include "dal/errors.h"
#include "dal/intake_batch.h"
#include "dal/main_db.h"
#include "dal/series_table.h"
#include "dal/services.h"
#include "dal/source_groups.h"
#include "dal/sources.h"
#include "models/password_filter.h"
#include "models/source_pattern.h"
#include "models/rest_requests.h"
#include "util/json.h"
#include "util/log.h"

namespace apis {
namespace {

struct messageReply {
  std::string Message;
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("message", s.Message, util::json::kOmitEmpty);
  }
};

// What went wrong, by the reply it gets:
enum class RestErrorKind {
  kReadRequest,      // 400 "error reading request"
  kBadJson,          // 400 "bad json"
  kCheck,            // 400 the request check's text (check)
  kGroupExists,      // 400 "sourcegroup already exists"
  kServiceExists,    // 400 "service already exists"
  kSourcesNotFound,  // 400 "one or more sources not found": a list group's member is no known source
  kNotFound,         // 400 "not found"
  kDatabase,         // 500 "database error"
  kInternal,         // 500 "internal error"
};

struct RestError {
  RestErrorKind kind = RestErrorKind::kDatabase;
  std::string check;  // kCheck: the text of the reply
  Reason why;         // the request's log line; none when empty
};
using RestReply = Reply<RestError>;

RestError MakeRestError(RestErrorKind kind, Reason why = {}) { return RestError{kind, {}, std::move(why)}; }
// A request that fails a check: the check's text is the reply.
RestError CheckFailed(std::string text, Reason why = {}) {
  return RestError{RestErrorKind::kCheck, std::move(text), std::move(why)};
}

// The answer record encoded as indented JSON; nothing when it cannot be encoded.
template <class T>
RestReply RestBody(const T& value) {
  std::string body;
  if (util::Error e = util::json::Encode(value, &body, util::json::EncodeOptions{.indent = true})) {
    util::Logf("rest api: unable to send back response: {}", e);
    return RestReply::Nothing();
  }
  return RestReply::Body(std::move(body));
}
// The message reply of a success: "success", "enqueued".
RestReply RestMessage(std::string text) { return RestBody(messageReply{std::move(text)}); }

void WriteRest(httpd::ResponseWriter& w, int status, const std::string& body) {
  w.Header().Set("Content-Type", "application/json");
  w.WriteHeader(status);
  if (httpd::WriteResult wr = w.Write(body); wr.err) util::Logf("rest api: error writing response: {}", wr.err);
}

// The status and message of an error's reply: the fixed texts of the REST API.
std::pair<int, std::string> ErrorReply(const RestError& e) {
  switch (e.kind) {
    case RestErrorKind::kReadRequest: return {400, "error reading request"};
    case RestErrorKind::kBadJson: return {400, "bad json"};
    case RestErrorKind::kCheck: return {400, e.check};
    case RestErrorKind::kGroupExists: return {400, "sourcegroup already exists"};
    case RestErrorKind::kServiceExists: return {400, "service already exists"};
    case RestErrorKind::kSourcesNotFound: return {400, "one or more sources not found"};
    case RestErrorKind::kNotFound: return {400, "not found"};
    case RestErrorKind::kDatabase: return {500, "database error"};
    case RestErrorKind::kInternal: return {500, "internal error"};
  }
  return {500, "internal error"};
}

// The one writer of REST replies: an error's reason goes to the log, then its
// reply; a body goes out with status 200; nothing writes nothing.
void RestRespond(httpd::ResponseWriter& w, const RestReply& reply) {
  if (const RestError* e = reply.error()) {
    e->why.Write();
    auto [status, text] = ErrorReply(*e);
    RestReply message = RestMessage(text);
    if (const std::string* body = message.body()) WriteRest(w, status, *body);
  } else if (const std::string* body = reply.body()) {
    WriteRest(w, 200, *body);
  }
}

template <class T>
std::optional<RestError> GetRestRequest(const httpd::Request& r, T* out) {
  if (!r.bodyError.empty()) {
    return MakeRestError(RestErrorKind::kReadRequest, Why("rest api: error reading request body: {}", r.bodyError));
  }
  if (util::Error e = util::json::Decode(r.body, out)) {
    return MakeRestError(RestErrorKind::kBadJson, Why("rest api: unmarshal json: {}", e));
  }
  return std::nullopt;
}

// Decodes the request and runs its check.
template <class T>
std::optional<RestError> GetCheckedRestRequest(const httpd::Request& r, T* out) {
  if (std::optional<RestError> e = GetRestRequest(r, out)) return e;
  if (std::string bad = out->IsValid(); !bad.empty()) return CheckFailed(bad);
  return std::nullopt;
}

// ---- source groups ----

constexpr const char* kGroupTypeNames[] = {"list", "shellrx", "posixrx", "aws"};

// The group record of a checked request (its type is one of the four).
SourceGroupRecord ToGroupRecord(const models::RestSourceGroupCreate& req) {
  auto base = [&](auto rec, std::uint64_t type) {
    rec.Name = req.Name;
    rec.Type = type;
    return rec;
  };
  if (req.Type == "list") {
    auto rec = base(models::SourceGroupList{}, models::kSourceGroupList);
    rec.Sources = req.Sources;
    return rec;
  }
  if (req.Type == "shellrx") {
    auto rec = base(models::SourceGroupShellRx{}, models::kSourceGroupShellRx);
    rec.Regex = req.Regex;
    return rec;
  }
  if (req.Type == "posixrx") {
    auto rec = base(models::SourceGroupPosixRx{}, models::kSourceGroupPosixRx);
    rec.Regex = req.Regex;
    return rec;
  }
  auto rec = base(models::SourceGroupAws{}, models::kSourceGroupAws);
  rec.AccessKeyId = req.AccessKeyId;
  rec.SecretAccessKey = req.SecretAccessKey;
  rec.Region = static_cast<std::uint64_t>(models::GetRegionEnum(req.Region));
  rec.Tags = req.Tags;
  return rec;
}

// Decodes, checks and builds the group of a create or update request; a
// POSIX pattern that the check of patterns refuses or that does not compile
// is refused here, before it is stored, as "invalid regex" (the log line
// says why).
std::variant<SourceGroupRecord, RestError> GroupFromRequest(const httpd::Request& r) {
  models::RestSourceGroupCreate req;
  if (std::optional<RestError> e = GetCheckedRestRequest(r, &req)) return *e;
  SourceGroupRecord rec = ToGroupRecord(req);
  if (const std::string* rx = PosixPattern(rec)) {
    if (std::string rxErr = IsValidRegex(*rx); !rxErr.empty()) {
      const char* how = models::SourcePatternMalformed(rxErr) ? "does not compile" : "is refused";
      return CheckFailed("invalid regex", Why("rest api: sourcegroup [{}]: the pattern {}: {}", req.Name, how, rxErr));
    }
  }
  return rec;
}

std::string GroupName(const SourceGroupRecord& g) {
  return std::visit([](const auto& rec) { return rec.Name; }, g);
}

models::RestSourceGroup ToRestGroup(const SourceGroupRecord& g) {
  models::RestSourceGroup out;
  std::visit(
      [&](const auto& rec) {
        out.Name = rec.Name;
        out.Type = rec.Type < 4 ? kGroupTypeNames[rec.Type] : "";
      },
      g);
  if (const auto* l = std::get_if<models::SourceGroupList>(&g)) out.Sources = l->Sources;
  if (const auto* s = std::get_if<models::SourceGroupShellRx>(&g)) out.Regex = s->Regex;
  if (const auto* p = std::get_if<models::SourceGroupPosixRx>(&g)) out.Regex = p->Regex;
  if (const auto* a = std::get_if<models::SourceGroupAws>(&g)) {
    out.AccessKeyId = a->AccessKeyId;
    out.Region = models::GetRegionId(a->Region);
    out.Tags = a->Tags;
  }
  return out;
}

// ---- services ----

// The service a checked request describes.
std::pair<models::Service, util::Error> ReqToService(const models::RestServiceCreate& req) {
  models::Service s;
  s.Name = req.Name;
  const models::ServiceType* kind = models::FindServiceTypeByRestName(req.Type);
  if (kind == nullptr) return {s, util::Error::New("unknown service type " + req.Type)};
  s.Type = kind->Type;
  auto [config, err] = models::RestServiceConfig(req, *kind);
  s.Config = std::move(config);
  return {s, err};
}

// The list item of a stored service, secrets masked; an error when its
// configuration does not decode or its type is unknown.
std::pair<models::RestService, util::Error> ToRestService(const models::Service& stored) {
  return models::RestServiceOf(models::FilterPasswords(stored));
}

// The refusal of a group change whose secret access key "****" stands for no
// stored key: the field is there but holds no key ("... must be specified"
// is for an empty one).
RestError AwsKeyRefusal(const SourceGroupRecord& g) {
  return CheckFailed(
      "invalid secretAccessKey",
      Why("rest api: sourcegroup [{}]: the secret access key \"****\" stands for no stored key", GroupName(g)));
}

RestReply SgCreateReply(const WebContext& web, const httpd::Request& r) {
  auto parsed = GroupFromRequest(r);
  if (const RestError* e = std::get_if<RestError>(&parsed)) return *e;
  const SourceGroupRecord& rec = std::get<SourceGroupRecord>(parsed);
  util::Error err = CreateGroup(web, rec, DefaultSourceGroupDash(GroupName(rec)));
  if (err == dal::ErrAlreadyExists) return MakeRestError(RestErrorKind::kGroupExists);
  if (err == ErrSecretNeededAgain) return AwsKeyRefusal(rec);
  // Members that are no known source are named in storage's line.
  if (err == dal::ErrNotFound) return MakeRestError(RestErrorKind::kSourcesNotFound);
  if (err) return MakeRestError(RestErrorKind::kDatabase);
  return RestMessage("success");
}

RestReply SgUpdateReply(const WebContext& web, const httpd::Request& r) {
  auto parsed = GroupFromRequest(r);
  if (const RestError* e = std::get_if<RestError>(&parsed)) return *e;
  const SourceGroupRecord& rec = std::get<SourceGroupRecord>(parsed);
  util::Error err = UpdateGroup(web, GroupName(rec), rec);
  if (err == dal::ErrAlreadyExists) return MakeRestError(RestErrorKind::kGroupExists);
  if (err == ErrSecretNeededAgain) return AwsKeyRefusal(rec);
  if (err == dal::ErrNotFound) return MakeRestError(RestErrorKind::kNotFound);
  if (err) return MakeRestError(RestErrorKind::kDatabase);
  return RestMessage("success");
}

RestReply SgDeleteReply(const WebContext& web, const httpd::Request& r) {
  models::RestSourceGroupDelete req;
  if (std::optional<RestError> e = GetCheckedRestRequest(r, &req)) return *e;
  util::Error err = web.OnStorage([&](dal::MainDB& db) { return db.CrossTable().DeleteSourceGroup(req.Name); });
  if (err == dal::ErrNotFound) return MakeRestError(RestErrorKind::kNotFound);
  if (err) return MakeRestError(RestErrorKind::kDatabase);
  return RestMessage("success");
}

RestReply SgListReply(const WebContext& web) {
  auto [groups, err] = web.OnStorage([](dal::MainDB& db) { return db.SourceGroups().GetAllSourceGroups(); });
  if (err) return MakeRestError(RestErrorKind::kDatabase);
  models::RestSourceGroupListResponse resp;
  for (const SourceGroupRecord& g : groups) {
    models::RestSourceGroup item = ToRestGroup(g);
    if (item.Type.empty()) return MakeRestError(RestErrorKind::kInternal);
    resp.SourceGroups.push_back(std::move(item));
  }
  return RestBody(resp);
}

// The refusals of a service beyond the request's check: an address the
// kind's monitor cannot poll is there but wrong, "invalid address" ("address
// must be specified" is for an empty one); a "****" that stands for no stored
// secret gets the web API's "bad input". The reason goes to the log line.
constexpr const char* kBadAddress = "invalid address";
constexpr const char* kBadSecret = "bad input";
constexpr const char* kNoSecretStored = "a \"****\" stands for no secret stored for its address";

RestReply ServiceCreateReply(const WebContext& web, const httpd::Request& r) {
  models::RestServiceCreate req;
  if (std::optional<RestError> e = GetCheckedRestRequest(r, &req)) return *e;
  auto [svc, convErr] = ReqToService(req);
  if (convErr) return MakeRestError(RestErrorKind::kInternal, Why("rest api: add service: {}", convErr));
  if (std::string p = models::ServiceAddressProblem(svc); !p.empty()) {
    return CheckFailed(kBadAddress, Why("rest api: create service [{}]: {}", svc.Name, p));
  }
  if (!HoldsNoSecretMask(svc)) {
    return CheckFailed(kBadSecret, Why("rest api: create service [{}]: {}", svc.Name, kNoSecretStored));
  }
  util::Error err = web.OnStorage([&, &svc = svc](dal::MainDB& db) { return db.CrossTable().AddService(svc); });
  if (err == dal::ErrAlreadyExists) return MakeRestError(RestErrorKind::kServiceExists);
  if (err) return MakeRestError(RestErrorKind::kDatabase);
  return RestMessage("success");
}

RestReply ServiceUpdateReply(const WebContext& web, const httpd::Request& r) {
  models::RestServiceCreate req;
  if (std::optional<RestError> e = GetCheckedRestRequest(r, &req)) return *e;
  auto [svc, convErr] = ReqToService(req);
  if (convErr) return MakeRestError(RestErrorKind::kInternal, Why("rest api: update service: {}", convErr));
  util::Error err =
      web.OnStorage([&, &svc = svc](dal::MainDB& db) { return UpdateServiceChecked(db, req.Name, svc); });
  if (err == ErrAddressRefused) {
    return CheckFailed(kBadAddress,
                       Why("rest api: update service [{}]: {}", svc.Name, models::ServiceAddressProblem(svc)));
  }
  if (err == ErrSecretNeededAgain) {
    return CheckFailed(kBadSecret, Why("rest api: update service [{}]: {}", svc.Name, kNoSecretStored));
  }
  if (err == dal::ErrAlreadyExists) return MakeRestError(RestErrorKind::kServiceExists);
  if (err == dal::ErrNotFound) return MakeRestError(RestErrorKind::kNotFound);
  if (err) return MakeRestError(RestErrorKind::kDatabase);
  return RestMessage("success");
}

RestReply ServiceDeleteReply(const WebContext& web, const httpd::Request& r) {
  models::RestServiceDelete req;
  if (std::optional<RestError> e = GetCheckedRestRequest(r, &req)) return *e;
  util::Error err = web.OnStorage([&](dal::MainDB& db) { return db.CrossTable().DeleteService(req.Name); });
  if (err == dal::ErrNotFound) return MakeRestError(RestErrorKind::kNotFound);
  if (err) return MakeRestError(RestErrorKind::kDatabase);
  return RestMessage("success");
}

RestReply ServiceListReply(const WebContext& web) {
  auto [services, err] = web.OnStorage([](dal::MainDB& db) { return db.Services().GetServices(); });
  if (err) return MakeRestError(RestErrorKind::kDatabase);
  models::RestServiceListResponse resp;
  for (const models::Service& s : services) {
    auto [item, decErr] = ToRestService(s);
    if (decErr) return MakeRestError(RestErrorKind::kInternal, Why("rest api: list services: {}", decErr));
    resp.Services.push_back(std::move(item));
  }
  return RestBody(resp);
}

RestReply ServerDeleteReply(const WebContext& web, const httpd::Request& r) {
  models::RestServerDelete req;
  if (std::optional<RestError> e = GetCheckedRestRequest(r, &req)) return *e;
  util::Error err = web.OnStorage([&](dal::MainDB& db) { return db.CrossTable().DeleteServer(req.Name); });
  if (err == dal::ErrNotFound) return MakeRestError(RestErrorKind::kNotFound);
  if (err) return MakeRestError(RestErrorKind::kDatabase);
  return RestMessage("enqueued");
}

RestReply ServerListReply(const WebContext& web) {
  auto [sources, err] =
      web.OnStorage([&](dal::MainDB& db) { return db.Sources().GetSources(models::kSourceTypeServer); });
  if (err) return MakeRestError(RestErrorKind::kDatabase);
  models::RestServerListResponse resp;
  for (const models::Source& s : sources) resp.Servers.push_back({s.Name, s.Last});
  return RestBody(resp);
}

RestReply ReportReply(const WebContext& web, const httpd::Request& r) {
  models::RestReport req;
  if (std::optional<RestError> e = GetCheckedRestRequest(r, &req)) return *e;
  // Posted on the storage bulk queue without waiting; a refused post and the
  // operation's own result are dropped.
  (void)web.PostToBulk([req](dal::IntakeBatch& batch) {
    (void)batch.ReportDatapoint(req.Source, 0, req.Metric, req.Timestamp, req.Value, true);
  });
  return RestMessage("enqueued");
}

RestReply StatusReply(const WebContext& web) {
  const models::EmailContentData snapshot = web.alerting->GetState();
  models::RestStatus status;
  for (const models::EmailDown& d : snapshot.Downs) {
    std::int64_t last =
        std::chrono::duration_cast<std::chrono::seconds>(d.Since.time_since_epoch()).count();
    status.Down.push_back({d.Source, last});
  }
  status.Breach = snapshot.Crits;
  status.Breach.insert(status.Breach.end(), snapshot.Warns.begin(), snapshot.Warns.end());
  return RestBody(status);
}

RestReply MetricDeleteReply(const WebContext& web, const httpd::Request& r) {
  models::RestMetricDelete req;
  if (std::optional<RestError> e = GetCheckedRestRequest(r, &req)) return *e;
  util::Error err = web.OnStorage([&](dal::MainDB& db) { return db.CrossTable().DeleteSeries(req.Source, req.Metric); });
  if (err == dal::ErrNotFound) return MakeRestError(RestErrorKind::kNotFound);
  if (err) return MakeRestError(RestErrorKind::kDatabase);
  return RestMessage("enqueued");
}

}  // namespace

void HandleRestSGCreate(const WebContext& web, httpd::ResponseWriter& w, httpd::Request& r) {
  RestRespond(w, SgCreateReply(web, r));
}
void HandleRestSGUpdate(const WebContext& web, httpd::ResponseWriter& w, httpd::Request& r) {
  RestRespond(w, SgUpdateReply(web, r));
}
void HandleRestSGDelete(const WebContext& web, httpd::ResponseWriter& w, httpd::Request& r) {
  RestRespond(w, SgDeleteReply(web, r));
}
void HandleRestSGList(const WebContext& web, httpd::ResponseWriter& w, httpd::Request&) {
  RestRespond(w, SgListReply(web));
}
void HandleRestServiceCreate(const WebContext& web, httpd::ResponseWriter& w, httpd::Request& r) {
  RestRespond(w, ServiceCreateReply(web, r));
}
void HandleRestServiceUpdate(const WebContext& web, httpd::ResponseWriter& w, httpd::Request& r) {
  RestRespond(w, ServiceUpdateReply(web, r));
}
void HandleRestServiceDelete(const WebContext& web, httpd::ResponseWriter& w, httpd::Request& r) {
  RestRespond(w, ServiceDeleteReply(web, r));
}
void HandleRestServiceList(const WebContext& web, httpd::ResponseWriter& w, httpd::Request&) {
  RestRespond(w, ServiceListReply(web));
}
void HandleRestServerDelete(const WebContext& web, httpd::ResponseWriter& w, httpd::Request& r) {
  RestRespond(w, ServerDeleteReply(web, r));
}
void HandleRestServerList(const WebContext& web, httpd::ResponseWriter& w, httpd::Request&) {
  RestRespond(w, ServerListReply(web));
}
void HandleRestReport(const WebContext& web, httpd::ResponseWriter& w, httpd::Request& r) {
  RestRespond(w, ReportReply(web, r));
}
void HandleRestStatus(const WebContext& web, httpd::ResponseWriter& w, httpd::Request&) {
  RestRespond(w, StatusReply(web));
}
void HandleRestMetricDelete(const WebContext& web, httpd::ResponseWriter& w, httpd::Request& r) {
  RestRespond(w, MetricDeleteReply(web, r));
}

}  // namespace apis
