// models service types: the one table of the kinds of monitored service.
// Each kind is described once, by its configuration record (services.h): the
// record's keys and secrets, its check, and its kinds' type codes, names,
// REST API names and form hints (ServiceKindInfo). The table lists the
// records (ServiceConfigRecords); everything below is made from them, and
// every subsystem reads it: the service checks, the masking of secrets
// (password_filter.h, apis/store/secrets.h), storage's log lines, the REST
// API's names and conversions, the service management page (which builds
// each kind's form from Settings and is refused a configuration key that
// the kind's record does not have) and the scheduler, which builds a
// service's monitor from its record (services/connect.cpp).
//
// A new kind of service: its record with Kinds and Check in services.h and
// services.cpp, one entry in ServiceConfigRecords, and its monitor in a
// folder of its own under src/services.
//
// Read-only after the first call builds it; any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <typeindex>
#include <utility>
#include <vector>

#include "models/services.h"
#include "util/error.h"
#include "util/json.h"

namespace models {

// Every configuration record, each serving the kinds its Kinds() names.
using ServiceConfigRecords =
    std::tuple<ServiceConfig_MySQL, ServiceConfig_Memcache, ServiceConfig_HttpURL, ServiceConfig_PostgreSQL,
               ServiceConfig_Redis, ServiceConfig_MongoDB, ServiceConfig_ElasticSearch, ServiceConfig_Docker,
               ServiceConfig_PHP_FPM, ServiceConfig_HAProxy>;

// One setting of a kind of service: a key of its configuration record.
struct ServiceSetting {
  std::string Key;          // the record's JSON key
  std::string Label;        // what the form calls it
  std::string Kind;         // "text", "password", "textarea", "bool", "choice" or "headers"
  bool Required = false;    // the kind's check refuses the service without it
  std::string Example;      // a value of the right form, shown in the empty field
  std::vector<std::string> Choices;  // kind "choice": the values allowed
  std::string Form;           // the address: how its monitor reads it (AddressFormName)

  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("key", s.Key);
    v("label", s.Label);
    v("kind", s.Kind);
    v("required", s.Required);
    v("example", s.Example, util::json::kOmitEmpty);
    v("choices", s.Choices, util::json::kOmitEmpty);
    v("addressForm", s.Form, util::json::kOmitEmpty);
  }
};

// One kind of service. Its JSON (for the service management page) is the
// code, the name and the form's settings.
struct ServiceType {
  std::uint64_t Type = 0;  // service type code
  std::string Name;        // "Redis", "HTTP URL", ...
  std::vector<ServiceSetting> Settings;  // in the record's field order

  std::vector<std::string> RestNames;    // the REST API's names, the first the one it lists
  std::vector<std::string> RecordKeys;   // every key of the record, in its field order
  std::vector<std::string> Omitted;      // keys of the record this kind leaves out
  std::vector<std::string> RestIgnored;  // keys a REST API request does not set
  bool AlwaysMasked = false;             // the record has a secret shown "****" even when empty
  AddressForm Address = AddressForm::kNone;  // how its monitor reads its address
  std::type_index Record = typeid(void);  // the configuration record

  // The configuration (JSON text) decoded into the record and checked: ""
  // when valid, else the problem (a decoding error's text when it does not
  // decode).
  std::function<std::string(std::string_view config)> Check;
  // The configuration decoded into the record, the keys of leaveOut reset,
  // and encoded again (keys the record lacks dropped, its canonical form);
  // the decoding error.
  std::function<util::Error(std::string_view config, const std::vector<std::string>& leaveOut, std::string* out)>
      Normalize;
  // The configuration with its secrets masked: nothing when it does not
  // decode; the text unchanged when masking changed nothing and the record
  // has no secret that is always masked; else the masked record encoded.
  std::function<std::optional<std::string>(const std::string& config)> Mask;
  // The stored secrets kept where "****" of the incoming configuration
  // stands for them (models::KeepSecrets), *incoming encoded again only when
  // something was kept; stored nullptr for a new service (nothing stored),
  // and a stored configuration that does not decode counts as nothing
  // stored. False when a "****" is left where a secret goes: the change must
  // be refused. True, unchanged, when the incoming one does not decode (its
  // check refuses it).
  std::function<bool(std::string* incoming, const std::string* stored)> Keep;
  // The texts of the configuration's secrets (nothing when it does not decode).
  std::function<std::vector<std::string>(const std::string& config)> Secrets;

  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("type", s.Type);
    v("name", s.Name);
    v("settings", s.Settings, util::json::kArrayIfEmpty);
  }
};

// Every kind, by ascending type code (0 to 11).
const std::vector<ServiceType>& ServiceTypes();

// The kind of a type code; nullptr for a code outside the table.
const ServiceType* FindServiceType(std::uint64_t type);

// The kind that the REST API calls name; nullptr for a name it does not know.
const ServiceType* FindServiceTypeByRestName(std::string_view name);

// The first member of config (JSON text of an object) whose key names no
// field of the type's configuration record, keys matched as decoding matches
// them (without regard to case); "" when there is none, and also when config
// is not a JSON object or the type is unknown (the service's check refuses
// those).
std::string UnknownServiceConfigKey(std::uint64_t type, std::string_view config);

}  // namespace models
