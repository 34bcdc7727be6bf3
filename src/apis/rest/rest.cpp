// The REST API under /pubapi/v1/: source groups, services and servers for
// programs, custom samples, series deletes and the current alert status.
// Replies carry real status codes (200, 400, 500) and JSON indented by two
// blanks; message replies read {"message": text}. Registered only when the
// API is switched on. Connection threads.
#include <string>
#include <vector>

#include "apis/rest/handlers.h"
#include "apis/store/secrets.h"
#include "apis/store/wrappers.h"
#include "apis/webapi/group_ops.h"
#include "apis/webapi/neighbours.h"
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

template <class T>
void renderRestJsonResponse(httpd::ResponseWriter& w, int status, const T& value) {
  std::string body;
  if (util::Error e = util::json::Encode(value, &body, util::json::EncodeOptions{.indent = true})) {
    util::Logf("rest api: unable to send back response: {}", e);
    return;
  }
  w.Header().Set("Content-Type", "application/json");
  w.WriteHeader(status);
  if (httpd::WriteResult wr = w.Write(body); wr.err) util::Logf("rest api: error writing response: {}", wr.err);
}

void renderRestResponse(httpd::ResponseWriter& w, int status, const std::string& text) {
  renderRestJsonResponse(w, status, messageReply{text});
}

template <class T>
bool getRestRequest(httpd::ResponseWriter& w, httpd::Request& r, T* out) {
  if (!r.bodyError.empty()) {
    util::Logf("rest api: error reading request body: {}", r.bodyError);
    renderRestResponse(w, 400, "error reading request");
    return false;
  }
  if (util::Error e = util::json::Decode(r.body, out)) {
    util::Logf("rest api: unmarshal json: {}", e);
    renderRestResponse(w, 400, "bad json");
    return false;
  }
  return true;
}

// Decodes the request and runs its check; false when a reply was written.
template <class T>
bool getCheckedRestRequest(httpd::ResponseWriter& w, httpd::Request& r, T* out) {
  if (!getRestRequest(w, r, out)) return false;
  if (std::string bad = out->IsValid(); !bad.empty()) {
    renderRestResponse(w, 400, bad);
    return false;
  }
  return true;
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
// POSIX pattern that does not compile is refused here, before it is stored.
std::optional<SourceGroupRecord> groupFromRequest(httpd::ResponseWriter& w, httpd::Request& r) {
  models::RestSourceGroupCreate req;
  if (!getCheckedRestRequest(w, r, &req)) return std::nullopt;
  SourceGroupRecord rec = toGroupRecord(req);
  if (const std::string* rx = PosixPattern(rec)) {
    if (std::string rxErr = isValidRegex(*rx); !rxErr.empty()) {
      renderRestResponse(w, 400, "invalid regex: " + rxErr);
      return std::nullopt;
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

}  // namespace

void restSGCreate(httpd::ResponseWriter& w, httpd::Request& r) {
  std::optional<SourceGroupRecord> rec = groupFromRequest(w, r);
  if (!rec) return;
  util::Error err = CreateGroup(*rec, DefaultSourceGroupDash(groupName(*rec)));
  if (err == dal::ErrAlreadyExists) return renderRestResponse(w, 400, "sourcegroup already exists");
  if (err == ErrSecretNeededAgain) return renderRestResponse(w, 400, std::string(kSecretNeededAgain));
  if (err == dal::ErrNotFound) {
    std::string member = MissingMember(*rec);
    return renderRestResponse(w, 400, member.empty() ? "one or more sources not found" : NoSuchMemberText(member));
  }
  if (err) return renderRestResponse(w, 500, "database error");
  renderRestResponse(w, 200, "success");
}

void restSGUpdate(httpd::ResponseWriter& w, httpd::Request& r) {
  std::optional<SourceGroupRecord> rec = groupFromRequest(w, r);
  if (!rec) return;
  util::Error err = UpdateGroup(groupName(*rec), *rec);
  if (err == dal::ErrAlreadyExists) return renderRestResponse(w, 400, "sourcegroup already exists");
  if (err == ErrSecretNeededAgain) return renderRestResponse(w, 400, std::string(kSecretNeededAgain));
  if (err == dal::ErrNotFound) {
    std::string member = MissingMember(*rec);
    return renderRestResponse(w, 400, member.empty() ? "not found" : NoSuchMemberText(member));
  }
  if (err) return renderRestResponse(w, 500, "database error");
  renderRestResponse(w, 200, "success");
}

void restSGDelete(httpd::ResponseWriter& w, httpd::Request& r) {
  models::RestSourceGroupDelete req;
  if (!getCheckedRestRequest(w, r, &req)) return;
  util::Error err = deleteSourceGroup(req.Name);
  if (err == dal::ErrNotFound) return renderRestResponse(w, 400, "not found");
  if (err) return renderRestResponse(w, 500, "database error");
  renderRestResponse(w, 200, "success");
}

void restSGList(httpd::ResponseWriter& w, httpd::Request&) {
  auto [groups, err] = getAllSourceGroups();
  if (err) return renderRestResponse(w, 500, "database error");
  models::RestSourceGroupListResponse resp;
  for (const SourceGroupRecord& g : groups) {
    models::RestSourceGroup item = toRestGroup(g);
    if (item.Type.empty()) return renderRestResponse(w, 500, "internal error");
    resp.SourceGroups.push_back(std::move(item));
  }
  renderRestJsonResponse(w, 200, resp);
}

void restServiceCreate(httpd::ResponseWriter& w, httpd::Request& r) {
  models::RestServiceCreate req;
  if (!getCheckedRestRequest(w, r, &req)) return;
  auto [svc, convErr] = reqToService(req);
  if (convErr) {
    util::Logf("rest api: add service: {}", convErr);
    return renderRestResponse(w, 500, "internal error");
  }
  if (std::string p = models::ServiceAddressProblem(svc); !p.empty()) return renderRestResponse(w, 400, p);
  if (!HoldsNoSecretMask(svc)) return renderRestResponse(w, 400, std::string(kSecretNeededAgain));
  util::Error err = addService(svc);
  if (err == dal::ErrAlreadyExists) return renderRestResponse(w, 400, "service already exists");
  if (err) return renderRestResponse(w, 500, "database error");
  renderRestResponse(w, 200, "success");
}

void restServiceUpdate(httpd::ResponseWriter& w, httpd::Request& r) {
  models::RestServiceCreate req;
  if (!getCheckedRestRequest(w, r, &req)) return;
  auto [svc, convErr] = reqToService(req);
  if (convErr) {
    util::Logf("rest api: update service: {}", convErr);
    return renderRestResponse(w, 500, "internal error");
  }
  if (std::string p = models::ServiceAddressProblem(svc); !p.empty()) return renderRestResponse(w, 400, p);
  util::Error err = updateServiceKeepingSecrets(req.Name, svc);
  if (err == ErrSecretNeededAgain) return renderRestResponse(w, 400, std::string(kSecretNeededAgain));
  if (err == dal::ErrAlreadyExists) return renderRestResponse(w, 400, "service already exists");
  if (err == dal::ErrNotFound) return renderRestResponse(w, 400, "not found");
  if (err) return renderRestResponse(w, 500, "database error");
  renderRestResponse(w, 200, "success");
}

void restServiceDelete(httpd::ResponseWriter& w, httpd::Request& r) {
  models::RestServiceDelete req;
  if (!getCheckedRestRequest(w, r, &req)) return;
  util::Error err = deleteService(req.Name);
  if (err == dal::ErrNotFound) return renderRestResponse(w, 400, "not found");
  if (err) return renderRestResponse(w, 500, "database error");
  renderRestResponse(w, 200, "success");
}

void restServiceList(httpd::ResponseWriter& w, httpd::Request&) {
  auto [services, err] = getAllServices();
  if (err) return renderRestResponse(w, 500, "database error");
  models::RestServiceListResponse resp;
  for (const models::Service& s : services) {
    auto [item, decErr] = toRestService(s);
    if (decErr) {
      util::Logf("rest api: list services: {}", decErr);
      return renderRestResponse(w, 500, "internal error");
    }
    resp.Services.push_back(std::move(item));
  }
  renderRestJsonResponse(w, 200, resp);
}

void restServerDelete(httpd::ResponseWriter& w, httpd::Request& r) {
  models::RestServerDelete req;
  if (!getCheckedRestRequest(w, r, &req)) return;
  util::Error err = deleteServer(req.Name);
  if (err == dal::ErrNotFound) return renderRestResponse(w, 400, "not found");
  if (err) return renderRestResponse(w, 500, "database error");
  renderRestResponse(w, 200, "enqueued");
}

void restServerList(httpd::ResponseWriter& w, httpd::Request&) {
  auto [sources, err] = getSources(models::kSourceTypeServer);
  if (err) return renderRestResponse(w, 500, "database error");
  models::RestServerListResponse resp;
  for (const models::Source& s : sources) resp.Servers.push_back({s.Name, s.Last});
  renderRestJsonResponse(w, 200, resp);
}

void restReport(httpd::ResponseWriter& w, httpd::Request& r) {
  models::RestReport req;
  if (!getCheckedRestRequest(w, r, &req)) return;
  PostCustomDatapoint(req.Source, req.Metric, req.Timestamp, req.Value);
  renderRestResponse(w, 200, "enqueued");
}

void restStatus(httpd::ResponseWriter& w, httpd::Request&) {
  const models::EmailContentData snapshot = neighbours::AlertState();
  models::RestStatus status;
  for (const models::EmailDown& d : snapshot.Downs) {
    std::int64_t last =
        std::chrono::duration_cast<std::chrono::seconds>(d.Since.time_since_epoch()).count();
    status.Down.push_back({d.Source, last});
  }
  status.Breach = snapshot.Crits;
  status.Breach.insert(status.Breach.end(), snapshot.Warns.begin(), snapshot.Warns.end());
  renderRestJsonResponse(w, 200, status);
}

void restMetricDelete(httpd::ResponseWriter& w, httpd::Request& r) {
  models::RestMetricDelete req;
  if (!getCheckedRestRequest(w, r, &req)) return;
  util::Error err = deleteSeries(req.Source, req.Metric);
  if (err == dal::ErrNotFound) return renderRestResponse(w, 400, "not found");
  if (err) return renderRestResponse(w, 500, "database error");
  renderRestResponse(w, 200, "enqueued");
}

}  // namespace apis
