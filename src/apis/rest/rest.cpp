// The REST API under /pubapi/v1/: source groups, services and servers for
// programs, custom samples, series deletes and the current alert status.
// Replies carry real status codes (200, 400, 500) and JSON indented by two
// blanks; message replies read {"message": text}. Each handler returns its
// reply (RestReply): the success record, or a RestError whose kind picks the
// status and message and whose reason goes to the request's log line;
// restRespond, the one writer, writes either. Registered only when the API
// is switched on. Connection threads.
#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "apis/rest/handlers.h"
#include "apis/store/secrets.h"
#include "apis/store/wrappers.h"
#include "apis/webapi/group_ops.h"
#include "apis/webapi/neighbours.h"
#include "apis/webapi/reply.h"
#include "dal/errors.h"
#include "models/password_filter.h"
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

RestError restError(RestErrorKind kind, Reason why = {}) { return RestError{kind, {}, std::move(why)}; }
// A request that fails a check: the check's text is the reply.
RestError checkFailed(std::string text, Reason why = {}) {
  return RestError{RestErrorKind::kCheck, std::move(text), std::move(why)};
}

// The answer record encoded as indented JSON; nothing when it cannot be encoded.
template <class T>
RestReply restBody(const T& value) {
  std::string body;
  if (util::Error e = util::json::Encode(value, &body, util::json::EncodeOptions{.indent = true})) {
    util::Logf("rest api: unable to send back response: {}", e);
    return RestReply::Nothing();
  }
  return RestReply::Body(std::move(body));
}
// The message reply of a success: "success", "enqueued".
RestReply restMessage(std::string text) { return restBody(messageReply{std::move(text)}); }

void writeRest(httpd::ResponseWriter& w, int status, const std::string& body) {
  w.Header().Set("Content-Type", "application/json");
  w.WriteHeader(status);
  if (httpd::WriteResult wr = w.Write(body); wr.err) util::Logf("rest api: error writing response: {}", wr.err);
}

// The status and message of an error's reply: the fixed texts of the REST API.
std::pair<int, std::string> errorReply(const RestError& e) {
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
void restRespond(httpd::ResponseWriter& w, const RestReply& reply) {
  if (const RestError* e = reply.error()) {
    e->why.Write();
    auto [status, text] = errorReply(*e);
    RestReply message = restMessage(text);
    if (const std::string* body = message.body()) writeRest(w, status, *body);
  } else if (const std::string* body = reply.body()) {
    writeRest(w, 200, *body);
  }
}

template <class T>
std::optional<RestError> getRestRequest(const httpd::Request& r, T* out) {
  if (!r.bodyError.empty()) {
    return restError(RestErrorKind::kReadRequest, Why("rest api: error reading request body: {}", r.bodyError));
  }
  if (util::Error e = util::json::Decode(r.body, out)) {
    return restError(RestErrorKind::kBadJson, Why("rest api: unmarshal json: {}", e));
  }
  return std::nullopt;
}

// Decodes the request and runs its check.
template <class T>
std::optional<RestError> getCheckedRestRequest(const httpd::Request& r, T* out) {
  if (std::optional<RestError> e = getRestRequest(r, out)) return e;
  if (std::string bad = out->IsValid(); !bad.empty()) return checkFailed(bad);
  return std::nullopt;
}

// ---- source groups ----

constexpr const char* kGroupTypeNames[] = {"list", "shellrx", "posixrx", "aws"};

// The group record of a checked request (its type is one of the four).
SourceGroupRecord toGroupRecord(const models::RestSourceGroupCreate& req) {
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
// POSIX pattern that does not compile is refused here, before it is stored
// (as a pattern the check would refuse: its text is the reply).
std::variant<SourceGroupRecord, RestError> groupFromRequest(const httpd::Request& r) {
  models::RestSourceGroupCreate req;
  if (std::optional<RestError> e = getCheckedRestRequest(r, &req)) return *e;
  SourceGroupRecord rec = toGroupRecord(req);
  if (const std::string* rx = PosixPattern(rec)) {
    if (std::string rxErr = isValidRegex(*rx); !rxErr.empty()) {
      return checkFailed("regex must be specified",
                         Why("rest api: sourcegroup [{}]: the pattern does not compile: {}", req.Name, rxErr));
    }
  }
  return rec;
}

std::string groupName(const SourceGroupRecord& g) {
  return std::visit([](const auto& rec) { return rec.Name; }, g);
}

models::RestSourceGroup toRestGroup(const SourceGroupRecord& g) {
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
std::pair<models::Service, util::Error> reqToService(const models::RestServiceCreate& req) {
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
std::pair<models::RestService, util::Error> toRestService(const models::Service& stored) {
  return models::RestServiceOf(models::FilterPasswords(stored));
}

// The refusal of a group change whose secret access key "****" stands for no stored key.
RestError awsKeyRefusal(const SourceGroupRecord& g) {
  return checkFailed("secretAccessKey must be specified",
                     Why("rest api: sourcegroup [{}]: the secret access key \"****\" stands for no stored key",
                         groupName(g)));
}

RestReply sgCreateReply(const httpd::Request& r) {
  auto parsed = groupFromRequest(r);
  if (const RestError* e = std::get_if<RestError>(&parsed)) return *e;
  const SourceGroupRecord& rec = std::get<SourceGroupRecord>(parsed);
  util::Error err = CreateGroup(rec, DefaultSourceGroupDash(groupName(rec)));
  if (err == dal::ErrAlreadyExists) return restError(RestErrorKind::kGroupExists);
  if (err == ErrSecretNeededAgain) return awsKeyRefusal(rec);
  // Members that are no known source are named in storage's line.
  if (err == dal::ErrNotFound) return restError(RestErrorKind::kSourcesNotFound);
  if (err) return restError(RestErrorKind::kDatabase);
  return restMessage("success");
}

RestReply sgUpdateReply(const httpd::Request& r) {
  auto parsed = groupFromRequest(r);
  if (const RestError* e = std::get_if<RestError>(&parsed)) return *e;
  const SourceGroupRecord& rec = std::get<SourceGroupRecord>(parsed);
  util::Error err = UpdateGroup(groupName(rec), rec);
  if (err == dal::ErrAlreadyExists) return restError(RestErrorKind::kGroupExists);
  if (err == ErrSecretNeededAgain) return awsKeyRefusal(rec);
  if (err == dal::ErrNotFound) return restError(RestErrorKind::kNotFound);
  if (err) return restError(RestErrorKind::kDatabase);
  return restMessage("success");
}

RestReply sgDeleteReply(const httpd::Request& r) {
  models::RestSourceGroupDelete req;
  if (std::optional<RestError> e = getCheckedRestRequest(r, &req)) return *e;
  util::Error err = deleteSourceGroup(req.Name);
  if (err == dal::ErrNotFound) return restError(RestErrorKind::kNotFound);
  if (err) return restError(RestErrorKind::kDatabase);
  return restMessage("success");
}

RestReply sgListReply() {
  auto [groups, err] = getAllSourceGroups();
  if (err) return restError(RestErrorKind::kDatabase);
  models::RestSourceGroupListResponse resp;
  for (const SourceGroupRecord& g : groups) {
    models::RestSourceGroup item = toRestGroup(g);
    if (item.Type.empty()) return restError(RestErrorKind::kInternal);
    resp.SourceGroups.push_back(std::move(item));
  }
  return restBody(resp);
}

// The refusals of a service the REST API has no text of its own for, each
// answered as the failed check of its field: an address the kind's monitor
// cannot poll as the address's ("address must be specified"), a "****" that
// stands for no stored secret as the web API's "bad input" (no field's check
// has a text for that). The reason goes to the log line.
constexpr const char* kBadAddress = "address must be specified";
constexpr const char* kBadSecret = "bad input";
constexpr const char* kNoSecretStored = "a \"****\" stands for no secret stored for its address";

RestReply serviceCreateReply(const httpd::Request& r) {
  models::RestServiceCreate req;
  if (std::optional<RestError> e = getCheckedRestRequest(r, &req)) return *e;
  auto [svc, convErr] = reqToService(req);
  if (convErr) return restError(RestErrorKind::kInternal, Why("rest api: add service: {}", convErr));
  if (std::string p = models::ServiceAddressProblem(svc); !p.empty()) {
    return checkFailed(kBadAddress, Why("rest api: create service [{}]: {}", svc.Name, p));
  }
  if (!HoldsNoSecretMask(svc)) {
    return checkFailed(kBadSecret, Why("rest api: create service [{}]: {}", svc.Name, kNoSecretStored));
  }
  util::Error err = addService(svc);
  if (err == dal::ErrAlreadyExists) return restError(RestErrorKind::kServiceExists);
  if (err) return restError(RestErrorKind::kDatabase);
  return restMessage("success");
}

RestReply serviceUpdateReply(const httpd::Request& r) {
  models::RestServiceCreate req;
  if (std::optional<RestError> e = getCheckedRestRequest(r, &req)) return *e;
  auto [svc, convErr] = reqToService(req);
  if (convErr) return restError(RestErrorKind::kInternal, Why("rest api: update service: {}", convErr));
  util::Error err = updateServiceChecked(req.Name, svc);
  if (err == ErrAddressRefused) {
    return checkFailed(kBadAddress,
                       Why("rest api: update service [{}]: {}", svc.Name, models::ServiceAddressProblem(svc)));
  }
  if (err == ErrSecretNeededAgain) {
    return checkFailed(kBadSecret, Why("rest api: update service [{}]: {}", svc.Name, kNoSecretStored));
  }
  if (err == dal::ErrAlreadyExists) return restError(RestErrorKind::kServiceExists);
  if (err == dal::ErrNotFound) return restError(RestErrorKind::kNotFound);
  if (err) return restError(RestErrorKind::kDatabase);
  return restMessage("success");
}

RestReply serviceDeleteReply(const httpd::Request& r) {
  models::RestServiceDelete req;
  if (std::optional<RestError> e = getCheckedRestRequest(r, &req)) return *e;
  util::Error err = deleteService(req.Name);
  if (err == dal::ErrNotFound) return restError(RestErrorKind::kNotFound);
  if (err) return restError(RestErrorKind::kDatabase);
  return restMessage("success");
}

RestReply serviceListReply() {
  auto [services, err] = getAllServices();
  if (err) return restError(RestErrorKind::kDatabase);
  models::RestServiceListResponse resp;
  for (const models::Service& s : services) {
    auto [item, decErr] = toRestService(s);
    if (decErr) return restError(RestErrorKind::kInternal, Why("rest api: list services: {}", decErr));
    resp.Services.push_back(std::move(item));
  }
  return restBody(resp);
}

RestReply serverDeleteReply(const httpd::Request& r) {
  models::RestServerDelete req;
  if (std::optional<RestError> e = getCheckedRestRequest(r, &req)) return *e;
  util::Error err = deleteServer(req.Name);
  if (err == dal::ErrNotFound) return restError(RestErrorKind::kNotFound);
  if (err) return restError(RestErrorKind::kDatabase);
  return restMessage("enqueued");
}

RestReply serverListReply() {
  auto [sources, err] = getSources(models::kSourceTypeServer);
  if (err) return restError(RestErrorKind::kDatabase);
  models::RestServerListResponse resp;
  for (const models::Source& s : sources) resp.Servers.push_back({s.Name, s.Last});
  return restBody(resp);
}

RestReply reportReply(const httpd::Request& r) {
  models::RestReport req;
  if (std::optional<RestError> e = getCheckedRestRequest(r, &req)) return *e;
  PostCustomDatapoint(req.Source, req.Metric, req.Timestamp, req.Value);
  return restMessage("enqueued");
}

RestReply statusReply() {
  const models::EmailContentData snapshot = neighbours::AlertState();
  models::RestStatus status;
  for (const models::EmailDown& d : snapshot.Downs) {
    std::int64_t last =
        std::chrono::duration_cast<std::chrono::seconds>(d.Since.time_since_epoch()).count();
    status.Down.push_back({d.Source, last});
  }
  status.Breach = snapshot.Crits;
  status.Breach.insert(status.Breach.end(), snapshot.Warns.begin(), snapshot.Warns.end());
  return restBody(status);
}

RestReply metricDeleteReply(const httpd::Request& r) {
  models::RestMetricDelete req;
  if (std::optional<RestError> e = getCheckedRestRequest(r, &req)) return *e;
  util::Error err = deleteSeries(req.Source, req.Metric);
  if (err == dal::ErrNotFound) return restError(RestErrorKind::kNotFound);
  if (err) return restError(RestErrorKind::kDatabase);
  return restMessage("enqueued");
}

}  // namespace

void restSGCreate(httpd::ResponseWriter& w, httpd::Request& r) { restRespond(w, sgCreateReply(r)); }
void restSGUpdate(httpd::ResponseWriter& w, httpd::Request& r) { restRespond(w, sgUpdateReply(r)); }
void restSGDelete(httpd::ResponseWriter& w, httpd::Request& r) { restRespond(w, sgDeleteReply(r)); }
void restSGList(httpd::ResponseWriter& w, httpd::Request&) { restRespond(w, sgListReply()); }
void restServiceCreate(httpd::ResponseWriter& w, httpd::Request& r) { restRespond(w, serviceCreateReply(r)); }
void restServiceUpdate(httpd::ResponseWriter& w, httpd::Request& r) { restRespond(w, serviceUpdateReply(r)); }
void restServiceDelete(httpd::ResponseWriter& w, httpd::Request& r) { restRespond(w, serviceDeleteReply(r)); }
void restServiceList(httpd::ResponseWriter& w, httpd::Request&) { restRespond(w, serviceListReply()); }
void restServerDelete(httpd::ResponseWriter& w, httpd::Request& r) { restRespond(w, serverDeleteReply(r)); }
void restServerList(httpd::ResponseWriter& w, httpd::Request&) { restRespond(w, serverListReply()); }
void restReport(httpd::ResponseWriter& w, httpd::Request& r) { restRespond(w, reportReply(r)); }
void restStatus(httpd::ResponseWriter& w, httpd::Request&) { restRespond(w, statusReply()); }
void restMetricDelete(httpd::ResponseWriter& w, httpd::Request& r) { restRespond(w, metricDeleteReply(r)); }

}  // namespace apis
