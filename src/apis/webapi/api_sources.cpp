// Web API: sources, source groups and services. The management pages and
// pickers list source, group and service names and metrics, list services
// and groups with their secrets masked, create, change and delete groups of
// the four kinds and services, reset dashboards to their system graphs and
// delete servers. A service whose configuration holds a key its kind does
// not have is refused with that key named, so a setting written under a
// wrong key is never dropped without a word. Connection threads.
#include <string>
#include <vector>

#include "apis/store/secrets.h"
#include "apis/store/wrappers.h"
#include "apis/webapi/group_ops.h"
#include "apis/webapi/handlers.h"
#include "apis/webapi/webapi.h"
#include "dal/errors.h"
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
  bool IsValid() const {
    return !Name.empty() && Type <= models::kSourceGroupAws && (Type != models::kSourceGroupAws || Aws.IsValid());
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

// A listed member that is no known source is named: {"notfound":true,
// "error":"no source named \"x\""}.
struct memberNotFound {
  bool NotFound = true;
  std::string Error;
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("notfound", s.NotFound);
    v("error", s.Error);
  }
};

// The reply to a change of group g (its creation or update).
void renderGroupChange(httpd::ResponseWriter& w, const util::Error& err, const SourceGroupRecord& g) {
  if (!err) return renderEmptyOK(w);
  if (err == dal::ErrAlreadyExists) return renderExists(w);
  if (err == ErrSecretNeededAgain) return renderError(w, kSecretNeededAgain);
  if (err == dal::ErrNotFound) {
    if (std::string member = MissingMember(g); !member.empty()) {
      return renderOK(w, memberNotFound{true, NoSuchMemberText(member)});
    }
    return renderNotFound(w);
  }
  renderError(w, "backend error");
}

}  // namespace

void hGetServices(httpd::ResponseWriter& w, httpd::Request&) {
  auto [services, err] = getAllServices();
  if (err) return renderError(w, "database error");
  getServicesResponse resp;
  for (const models::Service& s : services) resp.Services.push_back(MaskService(s));
  renderOK(w, resp);
}

void hGetSourceGroups(httpd::ResponseWriter& w, httpd::Request&) {
  auto [groups, err] = getAllSourceGroups();
  if (err) return renderError(w, "database error");
  getSourceGroupsResponse resp;
  for (const SourceGroupRecord& g : groups) {
    std::string text;
    util::Error encErr = std::visit([&](const auto& rec) { return util::json::Encode(rec, &text); }, MaskGroup(g));
    if (encErr) {
      util::Logf("web api: unable to send back response: {}", encErr);
      return;
    }
    resp.SourceGroups.push_back({text});
  }
  renderOK(w, resp);
}

void hGetSourceNames(httpd::ResponseWriter& w, httpd::Request&) {
  auto [servers, services, err] = getSourceNames();
  if (err) return renderError(w, "database error");
  renderOK(w, sourceListResp{servers, services});
}

void hGetMetricsForSource(httpd::ResponseWriter& w, httpd::Request& r) {
  metricsListReq req;
  if (!getJsonFromParam(w, r, Into(&req))) return;
  if (req.Source.empty()) return renderError(w, "bad input");
  auto [metrics, err] = getMetricsForSource(req.Source);
  if (err) return renderError(w, "database error");
  renderOK(w, metricListResp{metrics});
}

void hGetSourceGroupNames(httpd::ResponseWriter& w, httpd::Request&) {
  auto [names, err] = getSourceGroupNames();
  if (err) return renderError(w, "database error");
  renderOK(w, sourceGroupListResp{names});
}

void hGetMetricsForSourceGroup(httpd::ResponseWriter& w, httpd::Request& r) {
  sgMetricsListReq req;
  if (!getJsonFromParam(w, r, Into(&req))) return;
  if (req.SourceGroup.empty()) return renderError(w, "bad input");
  auto [metrics, err] = getMetricsForSourceGroup(req.SourceGroup);
  if (err) return renderError(w, "database error");
  renderOK(w, metricListResp{metrics});
}

void hCreateSourceGroup(httpd::ResponseWriter& w, httpd::Request& r) {
  createSGRequest req;
  if (!getJson(w, r, Into(&req))) return;
  if (!req.IsValid()) {
    util::Logf("hCreateSourceGroup: bad input");
    return renderError(w, "bad input");
  }
  if (req.Type == models::kSourceGroupShellRx && req.Regex.empty()) return renderError(w, "bad input");
  if (req.Type == models::kSourceGroupPosixRx) {
    if (std::string rxErr = isValidRegex(req.Regex); !rxErr.empty()) return renderRxError(w, rxErr);
  }
  std::optional<SourceGroupRecord> rec = req.Record();
  if (!rec) return renderError(w, "not implemented");
  renderGroupChange(w, CreateGroup(*rec, DefaultSourceGroupDash(req.Name)), *rec);
}

void hUpdateSourceGroup(httpd::ResponseWriter& w, httpd::Request& r) {
  updateSGRequest req;
  if (!getJson(w, r, Into(&req))) return;
  if (req.OldName.empty() || !req.Defn.IsValid()) {
    util::Logf("hUpdateSourceGroup: bad input");
    return renderError(w, "bad input");
  }
  std::optional<SourceGroupRecord> rec = req.Defn.Record();
  if (!rec) {
    util::Logf("hUpdateSourceGroup: unknown source group type {}", req.Defn.Type);
    return renderError(w, "backend error");
  }
  // A pattern that does not compile would break every later query of the group.
  if (const std::string* rx = PosixPattern(*rec)) {
    if (std::string rxErr = isValidRegex(*rx); !rxErr.empty()) return renderRxError(w, rxErr);
  }
  renderGroupChange(w, UpdateGroup(req.OldName, *rec), *rec);
}

void hDeleteSourceGroup(httpd::ResponseWriter& w, httpd::Request& r) {
  nameRequest req;
  if (!getJson(w, r, Into(&req))) return;
  if (req.Name.empty()) {
    util::Logf("hDeleteSourceGroup: bad input");
    return renderError(w, "bad input");
  }
  if (deleteSourceGroup(req.Name)) return renderError(w, "backend error");
  renderEmptyOK(w);
}

void hResetSource(httpd::ResponseWriter& w, httpd::Request& r) {
  nameRequest req;
  if (!getJson(w, r, Into(&req))) return;
  if (req.Name.empty()) {
    util::Logf("hResetSource: bad input");
    return renderError(w, "bad input");
  }
  if (resetSource(req.Name)) return renderError(w, "database error");
  renderEmptyOK(w);
}

void hResetSourceGroup(httpd::ResponseWriter& w, httpd::Request& r) {
  nameRequest req;
  if (!getJson(w, r, Into(&req))) return;
  if (req.Name.empty()) {
    util::Logf("hResetSourceGroup: bad input");
    return renderError(w, "bad input");
  }
  if (resetSourceGroup(req.Name)) return renderError(w, "database error");
  renderEmptyOK(w);
}

namespace {

// The refusal of a configuration key the service's kind does not have, or ""
// when every key is one of the kind's.
std::string unknownConfigKey(const models::Service& s) {
  std::string key = models::UnknownServiceConfigKey(s.Type, s.Config);
  if (key.empty()) return "";
  return fmt::format("bad input: a {} service has no configuration key \"{}\"", models::FindServiceType(s.Type)->Name,
                     key);
}

}  // namespace

void hCreateService(httpd::ResponseWriter& w, httpd::Request& r) {
  models::Service s;
  if (!getJson(w, r, Into(&s))) return;
  if (std::string e = unknownConfigKey(s); !e.empty()) return renderError(w, e);
  if (!s.IsValid()) return renderError(w, "bad input");
  if (std::string p = models::ServiceAddressProblem(s); !p.empty()) return renderError(w, "bad input: " + p);
  if (!HoldsNoSecretMask(s)) return renderError(w, kSecretNeededAgain);
  s.LastFetchTS = 0;
  s.LastFetchLog.clear();
  util::Error err = addService(s);
  if (err == dal::ErrAlreadyExists) return renderExists(w);
  if (err) return renderError(w, "database error");
  renderEmptyOK(w);
}

void hUpdateService(httpd::ResponseWriter& w, httpd::Request& r) {
  updateServiceRequest req;
  if (!getJson(w, r, Into(&req))) return;
  if (req.OldName.empty()) return renderError(w, "bad input");
  if (std::string e = unknownConfigKey(req.Defn); !e.empty()) return renderError(w, e);
  if (!req.Defn.IsValid()) return renderError(w, "bad input");
  if (std::string p = models::ServiceAddressProblem(req.Defn); !p.empty()) return renderError(w, "bad input: " + p);
  util::Error err = updateServiceKeepingSecrets(req.OldName, req.Defn);
  if (err == ErrSecretNeededAgain) return renderError(w, kSecretNeededAgain);
  if (err == dal::ErrAlreadyExists) return renderExists(w);
  if (err) return renderError(w, "database error");
  renderEmptyOK(w);
}

void hDeleteService(httpd::ResponseWriter& w, httpd::Request& r) {
  nameRequest req;
  if (!getJson(w, r, Into(&req))) return;
  if (req.Name.empty()) return renderError(w, "bad input");
  util::Error err = deleteService(req.Name);
  if (err == dal::ErrNotFound) return renderNotFound(w);
  if (err) return renderError(w, "database error");
  renderEmptyOK(w);
}

void hDeleteServer(httpd::ResponseWriter& w, httpd::Request& r) {
  nameRequest req;
  if (!getJson(w, r, Into(&req))) return;
  if (req.Name.empty()) return renderError(w, "bad input");
  util::Error err = deleteServer(req.Name);
  if (err == dal::ErrNotFound) return renderNotFound(w);
  if (err) return renderError(w, "database error");
  renderEmptyOK(w);
}

}  // namespace apis
